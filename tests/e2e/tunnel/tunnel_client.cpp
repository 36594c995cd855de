// A small driver of TunnelManager for the end-to-end test: it connects with
// the configuration given on its command line, then follows commands read
// from standard input, one a line, answering each with one line:
//
//   tunnel_client --assigned-ip 10.99.0.2 --private-key <base64>
//     --server-public-key <base64> --endpoint 198.51.100.2:51820 --dns 10.99.0.1
//     [--start idle]
//   < connect      > ERROR Already connected     (or OK)
//   < stats        > STATS {"bytes_tx":...,"bytes_rx":...,"duration_secs":...,"connected_since":"..."}
//   < state        > STATE "connected"           (the connection state's JSON form)
//   < undo         > UNDONE 2                    (the start-up's undo of a dead run's changes)
//   < disconnect   > OK                          (or ERROR Not connected)
//   < quit
//
// It prints "CONNECTED" (or "ERROR <text>") once the first connect returns;
// with --start idle it connects only when told to and prints "READY".
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>

#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "tunnel/change_record.h"
#include "tunnel/connection_records.h"
#include "tunnel/traffic_stats.h"
#include "tunnel/tunnel_manager.h"
#include "util/async_rw_lock.h"
#include "util/base64.h"
#include "util/log.h"

namespace asio = boost::asio;
using namespace quorvel;
using namespace quorvel::tunnel;

namespace {

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "tunnel_client: " << why << "\n";
  std::exit(2);
}

std::array<std::uint8_t, 32> key(const std::string& text) {
  auto bytes = base64_decode(text);
  if (!bytes || bytes->size() != 32) usage("a key must be 32 bytes in base64");
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::map<std::string, std::string> options(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  return args;
}

ConnectRequest parse(int argc, char** argv) {
  auto args = options(argc, argv);
  for (const char* name : {"--assigned-ip", "--private-key", "--server-public-key", "--endpoint"}) {
    if (!args.count(name)) usage(std::string("missing ") + name);
  }
  ConnectRequest request;
  boost::system::error_code error;
  request.assigned_ip = asio::ip::make_address_v4(args["--assigned-ip"], error);
  if (error) usage("bad --assigned-ip");
  request.private_key = key(args["--private-key"]);
  request.server_public_key = key(args["--server-public-key"]);
  const std::string endpoint = args["--endpoint"];
  const auto colon = endpoint.rfind(':');
  if (colon == std::string::npos) usage("--endpoint is ip:port");
  request.endpoint_address = asio::ip::make_address(endpoint.substr(0, colon), error);
  if (error) usage("bad --endpoint address");
  request.endpoint_port = static_cast<std::uint16_t>(std::stoi(endpoint.substr(colon + 1)));
  std::string dns = args["--dns"];
  for (std::size_t start = 0; start < dns.size();) {
    auto comma = dns.find(',', start);
    if (comma == std::string::npos) comma = dns.size();
    std::string entry = dns.substr(start, comma - start);
    entry.erase(0, entry.find_first_not_of(' '));
    if (!entry.empty()) request.dns_servers.push_back(entry);
    start = comma + 1;
  }
  return request;
}

std::string answer(const Status& status) { return status ? "OK" : "ERROR " + status.error().display(); }

}  // namespace

int main(int argc, char** argv) {
  (void)log::install();
  const ConnectRequest request = parse(argc, argv);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runtime_a([&] { io.run(); });
  std::thread runtime_b([&] { io.run(); });

  auto manager = std::make_shared<AsyncRwLock<TunnelManager>>();
  auto connect = [manager, request]() -> asio::awaitable<std::string> {
    auto tunnel = co_await manager->write();
    co_return answer(co_await tunnel->connect(request));
  };
  auto disconnect = [manager]() -> asio::awaitable<std::string> {
    auto tunnel = co_await manager->write();
    co_return answer(co_await tunnel->disconnect());
  };
  auto stats = [manager]() -> asio::awaitable<std::string> {
    auto tunnel = co_await manager->read();
    co_return "STATS " + traffic_stats_to_json(co_await tunnel->get_stats());
  };
  auto state = [manager]() -> asio::awaitable<std::string> {
    auto tunnel = co_await manager->read();
    co_return "STATE " + connection_state_to_json(tunnel->connection_state());
  };
  auto call = [&](auto command) { return asio::co_spawn(io, command(), asio::use_future).get(); };

  if (options(argc, argv)["--start"] == "idle") {
    std::cout << "READY" << std::endl;
  } else {
    const std::string first = call(connect);
    std::cout << (first == "OK" ? "CONNECTED" : first) << std::endl;
  }
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "connect") std::cout << call(connect) << std::endl;
    else if (line == "disconnect") std::cout << call(disconnect) << std::endl;
    else if (line == "stats") std::cout << call(stats) << std::endl;
    else if (line == "state") std::cout << call(state) << std::endl;
    else if (line == "undo") {
      const std::size_t undone = undo_recorded_changes();
      std::cout << "UNDONE " << undone << std::endl;
    }
    else if (line == "quit") break;
    else std::cout << "ERROR unknown command" << std::endl;
  }
  // A manager dropped while connected puts routes and DNS back itself.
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
