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
#include <iostream>
#include <string>

#include "tunnel/change_record.h"
#include "tunnel/connection_records.h"
#include "tunnel/traffic_stats.h"
#include "tunnel_driver.h"
#include "util/log.h"

namespace asio = boost::asio;
using namespace quorvel;
using namespace quorvel::tunnel;

namespace {

std::string answer(const Status& status) { return status ? "OK" : "ERROR " + status.error().display(); }

}  // namespace

int main(int argc, char** argv) {
  (void)log::install();
  const e2e::CommandLine args = e2e::read_command_line(argc, argv);
  const ConnectRequest request = e2e::connect_request("tunnel_client", args);

  e2e::TunnelDriver driver;
  auto manager = driver.manager();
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
  auto call = [&](auto command) { return driver.call(command); };

  if (args.count("--start") && args.at("--start") == "idle") {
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
  // The driver, ending, puts routes and DNS back.
  return 0;
}
