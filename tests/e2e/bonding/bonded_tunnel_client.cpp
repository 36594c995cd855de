// A bonded TunnelManager for the end-to-end test: it connects with the
// configuration on its command line and a bonding mode, then follows
// commands from standard input, one a line:
//
//   bonded_tunnel_client --assigned-ip 10.99.0.2 --private-key <base64>
//     --server-public-key <base64> --endpoint 10.9.0.1:51820 --bonding-mode Speed
//   (without --bonding-mode, a plain tunnel over the UDP socket, for
//   measurements beside the bonded one)
//   < mode Redundant   > OK                     (a live mode change)
//   < channels         > CHANNELS [{...ChannelStatus...}, ...]
//   < quit
//
// It prints "CONNECTED" (or "ERROR <text>") once connect returns.
#include <nlohmann/json.hpp>

#include <iostream>
#include <string>

#include "tunnel/bonding/bonded_transport.h"
#include "tunnel_driver.h"
#include "util/log.h"

namespace asio = boost::asio;
using namespace quorvel;
using namespace quorvel::tunnel;

namespace {

ConnectRequest parse(int argc, char** argv) {
  const e2e::CommandLine args = e2e::read_command_line(argc, argv);
  ConnectRequest request = e2e::connect_request("bonded_tunnel_client", args);
  if (args.count("--bonding-mode")) request.bonding_mode = args.at("--bonding-mode");
  request.session_id.fill(0x33);
  if (args.count("--bonding-port")) {
    request.bonding_port = static_cast<std::uint16_t>(std::stoi(args.at("--bonding-port")));
  }
  return request;
}

}  // namespace

int main(int argc, char** argv) {
  (void)log::install();
  const ConnectRequest request = parse(argc, argv);

  e2e::TunnelDriver driver;
  auto manager = driver.manager();
  auto call = [&](auto command) { return driver.call(command); };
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
  return 0;
}
