// A test helper that starts exactly as quorvel_client does (rights settled
// first, then elevated through pkexec when it is not), and then, instead of
// the window, does one thing with the platform and service pieces:
//
//   privilege_helper store-credential <service> <entry> <secret>   > OK
//   privilege_helper tunnel <assigned ip> <endpoint ip:port>
//       > CONNECTED (or ERROR <text>), then waits for "disconnect" on stdin > OK
//   privilege_helper whoami [tmpdir]          > uid=<n> CapEff=<hex> CapAmb=<hex> [TMPDIR=<value>]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "app/elevation.h"
#include "platform/credential_store.h"
#include "platform/elevation.h"
#include "platform/linux/privilege_drop_linux.h"
#include "tunnel/tunnel_manager.h"
#include "util/async_rw_lock.h"
#include "util/log.h"

namespace asio = boost::asio;
using namespace quorvel;

namespace {

std::string answer(const Status& status) { return status ? "OK" : "ERROR " + status.error().display(); }

int store_credential(const std::vector<std::string>& args) {
  if (args.size() != 4) return 2;
  auto store = platform::make_credential_store();
  std::cout << answer(store->set(args[1], args[2], args[3])) << std::endl;
  return 0;
}

int whoami(const std::vector<std::string>& args) {
  std::ifstream in("/proc/self/status");
  std::string line, eff, amb;
  while (std::getline(in, line)) {
    if (line.rfind("CapEff:", 0) == 0) eff = line.substr(8);
    if (line.rfind("CapAmb:", 0) == 0) amb = line.substr(8);
  }
  std::cout << "uid=" << ::getuid() << " CapEff=" << eff << " CapAmb=" << amb;
  if (args.size() > 1 && args[1] == "tmpdir") std::cout << " TMPDIR=" << (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "");
  if (args.size() > 1 && args[1] == "cwd") {
    std::cout << " cwd=" << (::access(".", X_OK) == 0 ? "usable" : "unusable");
  }
  std::cout << std::endl;
  return 0;
}

int tunnel(const std::vector<std::string>& args) {
  if (args.size() != 3) return 2;
  (void)log::install();
  tunnel::ConnectRequest request;
  boost::system::error_code error;
  request.assigned_ip = asio::ip::make_address_v4(args[1], error);
  auto colon = args[2].rfind(':');
  if (error || colon == std::string::npos) return 2;
  request.endpoint_address = asio::ip::make_address(args[2].substr(0, colon), error);
  if (error) return 2;
  request.endpoint_port = static_cast<std::uint16_t>(std::stoi(args[2].substr(colon + 1)));
  std::random_device random;
  for (auto& b : request.private_key) b = static_cast<std::uint8_t>(random());
  for (auto& b : request.server_public_key) b = static_cast<std::uint8_t>(random());

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runtime([&] { io.run(); });
  auto manager = std::make_shared<AsyncRwLock<tunnel::TunnelManager>>();
  auto connect = [manager, request]() -> asio::awaitable<std::string> {
    auto tunnel = co_await manager->write();
    co_return answer(co_await tunnel->connect(request));
  };
  auto disconnect = [manager]() -> asio::awaitable<std::string> {
    auto tunnel = co_await manager->write();
    co_return answer(co_await tunnel->disconnect());
  };
  const std::string first = asio::co_spawn(io, connect(), asio::use_future).get();
  std::cout << (first == "OK" ? "CONNECTED" : first) << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "disconnect") {
      std::cout << asio::co_spawn(io, disconnect(), asio::use_future).get() << std::endl;
      break;
    }
  }
  work.reset();
  io.stop();
  runtime.join();
  return 0;
}

int run_command(const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  if (args[0] == "store-credential") return store_credential(args);
  if (args[0] == "tunnel") return tunnel(args);
  if (args[0] == "whoami") return whoami(args);
  return 2;
}

}  // namespace

int main() {
  if (auto settled = platform::settle_privileges(); !settled) {
    std::cerr << settled.error().display() << std::endl;
    return 101;
  }
  auto elevation = platform::make_elevation();
  return app::ensure_elevated(*elevation, [&] { return run_command(elevation->arguments()); }, std::cerr);
}
