// The ad-block proxy on its own, for browser tests and benchmarks: loads a
// filter list, makes (or loads) the root in a data folder, optionally adds
// the root to an NSS database under a given home, listens on 127.0.0.1 at
// a free port and prints "PORT <n>" once it accepts connections. Runs until
// its standard input closes or it gets SIGTERM.
//
//   quorvel_proxy_harness --data DIR --rules FILE [--upstream-ca FILE] [--install-root-home HOME] [--port N]
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "adblock/cert_manager.h"
#include "adblock/proxy/proxy_server.h"
#include "platform/command_runner.h"
#include "platform/linux/root_store_linux.h"
#include "util/log.h"

namespace proxy = quorvel::adblock::proxy;

int main(int argc, char** argv) {
  std::string data, rules, upstream_ca, install_home;
  unsigned short port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--data") data = value;
    else if (key == "--rules") rules = value;
    else if (key == "--upstream-ca") upstream_ca = value;
    else if (key == "--install-root-home") install_home = value;
    else if (key == "--port") port = static_cast<unsigned short>(std::stoi(value));
  }
  if (data.empty()) {
    std::cerr << "usage: quorvel_proxy_harness --data DIR [--rules FILE] [--upstream-ca FILE] "
                 "[--install-root-home HOME] [--port N]\n";
    return 2;
  }
  (void)quorvel::log::install();
  auto certs = quorvel::adblock::CertManager::create(data);
  if (!certs) {
    std::cerr << certs.error().display() << "\n";
    return 1;
  }
  if (!install_home.empty()) {
    quorvel::platform::NssRootStore store(quorvel::platform::make_command_runner(), install_home, std::nullopt);
    if (auto installed = certs->install_root_ca(store); !installed) {
      std::cerr << installed.error().display() << "\n";
      return 1;
    }
  }
  std::vector<std::string> lines;
  if (!rules.empty()) {
    std::ifstream in(rules);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  filter_engine::FilterSet set(/*debug=*/true);
  set.add_filters(lines, {});
  auto built = filter_engine::FilterEngine::from_filter_set(std::move(set), /*optimize=*/true);
  if (!built) {
    std::cerr << built.error().message << "\n";
    return 1;
  }
  auto engine = std::make_shared<filter_engine::FilterEngineHolder>(
      std::make_shared<const filter_engine::FilterEngine>(std::move(built.value())));

  boost::asio::io_context io;
  proxy::ProxyServerSettings settings;
  settings.listen_addr = {boost::asio::ip::make_address_v4("127.0.0.1"), port};
  settings.ca_cert_path = certs->ca_cert_path();
  settings.ca_key_path = certs->ca_key_path();
  if (!upstream_ca.empty()) settings.extra_upstream_ca = upstream_ca;
  auto server = proxy::ProxyServer::start(io.get_executor(), settings, engine, quorvel::adblock::AdblockStats::create());
  if (!server) {
    std::cerr << server.error().display() << "\n";
    return 1;
  }
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](auto, int) { (*server)->stop(); io.stop(); });
  std::printf("PORT %u\n", (*server)->local_endpoint().port());
  std::fflush(stdout);
  // End when the parent goes away (its end of our standard input closes).
  // The watcher is joined before `io` and `server` go: a SIGTERM ends the
  // loop while it still waits on the input.
  std::atomic<bool> ended{false};
  std::thread watcher([&] {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    char buffer[256];
    while (!ended) {
      if (::poll(&input, 1, 100) <= 0) continue;
      if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
    }
    if (!ended) boost::asio::post(io, [&] { (*server)->stop(); io.stop(); });
  });
  std::vector<std::thread> workers;
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency() / 2);
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : workers) t.join();
  ended = true;
  watcher.join();
  return 0;
}
