// A bonded TunnelManager for the end-to-end test: it connects with the
// configuration on its command line and a bonding mode, then follows
// commands from standard input, one a line:
//
//   bonded_tunnel_client --assigned-ip 10.99.0.2 --private-key <base64>
//     --server-public-key <base64> --endpoint 10.9.0.1:51820 --bonding-mode Speed
//   < mode Redundant   > OK                     (a live mode change)
//   < channels         > CHANNELS [{...ChannelStatus...}, ...]
//   < quit
//
// It prints "CONNECTED" (or "ERROR <text>") once connect returns.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "tunnel/bonding/bonded_transport.h"
#include "tunnel/tunnel_manager.h"
#include "util/async_rw_lock.h"
#include "util/base64.h"
#include "util/log.h"

namespace asio = boost::asio;
using namespace quorvel;
using namespace quorvel::tunnel;

namespace {

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "bonded_tunnel_client: " << why << "\n";
  std::exit(2);
}

std::array<std::uint8_t, 32> key(const std::string& text) {
  auto bytes = base64_decode(text);
  if (!bytes || bytes->size() != 32) usage("a key must be 32 bytes in base64");
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

ConnectRequest parse(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* name : {"--assigned-ip", "--private-key", "--server-public-key", "--endpoint", "--bonding-mode"}) {
    if (!args.count(name)) usage(std::string("missing ") + name);
  }
  ConnectRequest request;
  request.assigned_ip = asio::ip::make_address_v4(args["--assigned-ip"]);
  request.private_key = key(args["--private-key"]);
  request.server_public_key = key(args["--server-public-key"]);
  const std::string endpoint = args["--endpoint"];
  const auto colon = endpoint.rfind(':');
  request.endpoint_address = asio::ip::make_address(endpoint.substr(0, colon));
  request.endpoint_port = static_cast<std::uint16_t>(std::stoi(endpoint.substr(colon + 1)));
  request.bonding_mode = args["--bonding-mode"];
  request.session_id.fill(0x33);
  if (args.count("--bonding-port")) request.bonding_port = static_cast<std::uint16_t>(std::stoi(args["--bonding-port"]));
  return request;
}

}  // namespace

int main(int argc, char** argv) {
  (void)log::install();
  const ConnectRequest request = parse(argc, argv);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runtime_a([&] { io.run(); });
  std::thread runtime_b([&] { io.run(); });

  auto manager = std::make_shared<AsyncRwLock<TunnelManager>>();
  auto call = [&](auto command) { return asio::co_spawn(io, command(), asio::use_future).get(); };
  auto connect = [manager, request]() -> asio::awaitable<std::string> {
    auto tunnel = co_await manager->write();
    Status up = co_await tunnel->connect(request);
    co_return up ? "CONNECTED" : "ERROR " + up.error().display();
  };
  std::cout << call(connect) << std::endl;

  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit") break;
    if (line.rfind("mode ", 0) == 0) {
      auto mode = bonding::parse_bonding_mode(line.substr(5));
      auto set = [manager, mode]() -> asio::awaitable<std::string> {
        auto tunnel = co_await manager->read();
        if (!mode || !tunnel->bonded_transport()) co_return "ERROR Invalid bonding mode";
        tunnel->bonded_transport()->set_mode(*mode);
        co_return "OK";
      };
      std::cout << call(set) << std::endl;
    } else if (line == "channels") {
      auto list = [manager]() -> asio::awaitable<std::string> {
        auto tunnel = co_await manager->read();
        nlohmann::ordered_json rows = nlohmann::ordered_json::array();
        if (auto table = tunnel->bonding_channels()) {
          auto channels = co_await table->read();
          for (const auto& [id, channel] : channels->channels) rows.push_back(to_json(channel_status(channel)));
        }
        co_return "CHANNELS " + rows.dump();
      };
      std::cout << call(list) << std::endl;
    } else {
      std::cout << "ERROR unknown command" << std::endl;
    }
  }
  asio::co_spawn(io, [manager]() -> asio::awaitable<void> {
    auto tunnel = co_await manager->write();
    if (tunnel->connected()) (void)co_await tunnel->disconnect();
  }(), asio::use_future).get();
  work.reset();
  io.stop();
  runtime_a.join();
  runtime_b.join();
  return 0;
}
