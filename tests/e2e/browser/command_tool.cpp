// The ad-block commands for a browser test: the real core and dispatcher
// over an AdblockService with this platform's system-proxy switch and root
// store (run it only in a private settings profile: a temporary HOME, dconf
// and a session bus of its own), the firewall rule kept in memory, lists
// from the given stand-in, and the proxy on a free port.
//
//   quorvel_command_tool --data DIR --lists https://127.0.0.1:N --lists-ca CA --upstream-ca CA
//
// Reads one command a line from standard input, {"cmd": name, "args": {...}},
// and answers each with one line "ANSWER {"ok":true,"value":...}" or
// "ANSWER {"ok":false,"error":"..."}". The tool's own "@proxy_port" answers
// the running proxy's port (0 when none).
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <iostream>
#include <string>

#include "adblock/fake_os_settings.h"
#include "commands/testing/command_harness.h"
#include "platform/linux/root_store_linux.h"
#include "util/log.h"

int main(int argc, char** argv) {
  namespace cmd = quorvel::commands;
  std::string data, lists, lists_ca, upstream_ca;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--data") data = value;
    else if (key == "--lists") lists = value;
    else if (key == "--lists-ca") lists_ca = value;
    else if (key == "--upstream-ca") upstream_ca = value;
  }
  const char* home = std::getenv("HOME");
  if (data.empty() || lists.empty() || !home) {
    std::cerr << "usage: quorvel_command_tool --data DIR --lists ORIGIN [--lists-ca CA] [--upstream-ca CA]\n";
    return 2;
  }
  (void)quorvel::log::install();
  auto runner = quorvel::platform::make_command_runner();
  cmd::testing::HarnessSetup setup;
  setup.adblock.runner = runner;
  // The QUIC rule would change this machine's firewall: kept in memory.
  auto firewall = std::make_shared<quorvel::adblock::testing::MemoryFirewall>();
  setup.adblock.make_rules = [firewall](std::shared_ptr<quorvel::platform::CommandRunner>) { return firewall; };
  setup.adblock.root_store = std::make_shared<quorvel::platform::NssRootStore>(runner, home, std::nullopt);
  setup.adblock.lists.hosts = quorvel::adblock::ListHosts::all(lists);
  setup.adblock.lists.ca_file = lists_ca;
  // The system proxy is set to the configured address, so the proxy gets a
  // port the kernel picked as free just now (not the product's 9898, which
  // another run on this machine may hold).
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    setup.adblock.proxy_addr = probe.local_endpoint();
  }
  setup.adblock.launch_proxy = quorvel::adblock::mitm_proxy_launcher(
      upstream_ca.empty() ? std::nullopt : std::optional<std::filesystem::path>(upstream_ca));
  cmd::testing::CommandHarness harness("http://127.0.0.1:9", nullptr, cmd::testing::CommandHarness::short_timeouts(),
                                       std::move(setup), data);
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    auto request = nlohmann::ordered_json::parse(line, nullptr, false);
    nlohmann::ordered_json answer;
    if (request.is_discarded() || !request.contains("cmd")) {
      answer = {{"ok", false}, {"error", "unreadable request"}};
    } else if (request["cmd"] == "@proxy_port") {
      auto port = harness.on_runtime([](quorvel::app::Core& core) -> boost::asio::awaitable<int> {
        auto service = co_await core.adblock()->read();
        auto at = service->proxy_endpoint();
        co_return at ? at->port() : 0;
      }(harness.core()));
      answer = {{"ok", true}, {"value", port}};
    } else {
      const std::string args = request.contains("args") ? request["args"].dump() : "{}";
      auto result = harness.call(request["cmd"].get<std::string>(), args);
      if (result) {
        answer = {{"ok", true}, {"value", nlohmann::ordered_json::parse(*result)}};
      } else {
        answer = {{"ok", false}, {"error", result.error().display()}};
      }
    }
    std::cout << "ANSWER " << answer.dump() << std::endl;
  }
  return 0;
}
