// The running ad-block service for browser tests: the whole service (root
// certificate, lists folder, engine, proxy, whitelist) as the program runs
// it, with the system proxy and the firewall kept in memory so that no
// setting of this machine changes. The lists folder is filled from --rules
// (as a downloaded list) before the start, so nothing is fetched. Prints
// "PORT <n>" once the proxy accepts connections, then takes commands on
// standard input, one a line, each answered "OK" or "ERROR <text>" on a line
// of its own (the service's log shares standard output):
//
//   add HOST       whitelist HOST (applies to the next request)
//   remove HOST    take HOST off the whitelist
//   stop           stop the service and exit
//
//   quorvel_service_harness --data DIR --rules FILE --upstream-ca FILE --install-root-home HOME [--idle-timeout S]
//
// --idle-timeout sets the proxy's idle limit (tests that scale their waits).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "adblock/adblock_service.h"
#include "adblock/fake_os_settings.h"
#include "platform/command_runner.h"
#include "platform/linux/root_store_linux.h"
#include "util/log.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace quorvel;

namespace {

template <typename T>
asio::awaitable<void> store(asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// Runs `task` on the service's threads and waits for its result.
template <typename T>
T on(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, store(std::move(task), &out), asio::use_future).get();
  return std::move(*out);
}

void answer(const Status& status) {
  if (status)
    std::printf("OK\n");
  else
    std::printf("ERROR %s\n", status.error().display().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string data, rules, upstream_ca, install_home;
  std::optional<std::chrono::seconds> idle_timeout;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--data") data = value;
    else if (key == "--rules") rules = value;
    else if (key == "--upstream-ca") upstream_ca = value;
    else if (key == "--install-root-home") install_home = value;
    else if (key == "--idle-timeout") idle_timeout = std::chrono::seconds(std::stoi(value));
  }
  if (data.empty() || rules.empty()) {
    std::cerr << "usage: quorvel_service_harness --data DIR --rules FILE [--upstream-ca FILE] "
                 "[--install-root-home HOME]\n";
    return 2;
  }
  (void)log::install();

  const fs::path lists = fs::path(data) / "adblock" / "filter_lists";
  fs::create_directories(lists);
  fs::copy_file(rules, lists / "easylist.txt", fs::copy_options::overwrite_existing);

  auto settings = std::make_shared<adblock::testing::MemoryProxySettings>();
  auto firewall = std::make_shared<adblock::testing::MemoryFirewall>();
  adblock::AdblockServiceOptions options;
  options.make_settings = [settings](std::shared_ptr<platform::CommandRunner>) { return settings; };
  options.make_rules = [firewall](std::shared_ptr<platform::CommandRunner>) { return firewall; };
  options.proxy_listening = [](const std::string&, std::uint16_t) { return false; };
  options.install_crash_hooks = false;
  options.proxy_addr = {asio::ip::make_address_v4("127.0.0.1"), 0};
  // Lists are in place: a download would be a fault, so it has nowhere to go.
  options.lists.hosts = adblock::ListHosts::all("https://127.0.0.1:1");
  options.launch_proxy = adblock::mitm_proxy_launcher(
      upstream_ca.empty() ? std::nullopt : std::optional<fs::path>(upstream_ca), idle_timeout);
  if (!install_home.empty())
    options.root_store = std::make_shared<platform::NssRootStore>(platform::make_command_runner(), install_home,
                                                                  std::nullopt);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  auto finish = [&](int code) {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    return code;
  };

  auto service = adblock::AdblockService::create(data, options);
  if (!service) {
    std::cerr << service.error().display() << "\n";
    return finish(1);
  }
  if (!install_home.empty()) {
    auto installed = on(io, (*service)->install_root_ca());
    if (!installed) {
      std::cerr << installed.error().display() << "\n";
      return finish(1);
    }
  }
  if (auto started = on(io, (*service)->start()); !started) {
    std::cerr << started.error().display() << "\n";
    return finish(1);
  }
  const auto endpoint = (*service)->proxy_endpoint();
  if (!endpoint || !settings->state.enabled) {
    std::cerr << "the service runs without its proxy or system proxy\n";
    return finish(1);
  }
  std::printf("PORT %u\n", endpoint->port());
  std::fflush(stdout);

  for (std::string line; std::getline(std::cin, line);) {
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
    if (command == "add") {
      answer(on(io, (*service)->add_to_whitelist(argument)));
    } else if (command == "remove") {
      answer(on(io, (*service)->remove_from_whitelist(argument)));
    } else if (command == "stop") {
      break;
    } else {
      answer(AppError::other("unknown command: " + command));
    }
  }
  (void)on(io, (*service)->stop());  // what it left on is told below
  const bool off = !settings->state.enabled && firewall->rules.empty();
  std::printf(off ? "STOPPED\n" : "ERROR still switched on after stop\n");
  std::fflush(stdout);
  service->reset();
  return finish(off ? 0 : 1);
}
