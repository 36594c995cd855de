// The program's parts that a second account of the machine can meet, run
// on this machine's real back ends for the local-boundaries end-to-end test.
// Protocol lines go to standard error (standard output carries the log).
//
//   local_boundaries_tool proxy --data DIR [--max-connections N]
//       the intercepting proxy on 127.0.0.1:9898 with the root of DIR and
//       a filter that blocks ads.test; "READY cap=N", then serves until
//       standard input ends.
//   local_boundaries_tool cleanup --saved FILE
//       the start-up clean-up of a crashed run's leftovers; "DONE".
//   local_boundaries_tool enable --data DIR
//       the ad-block service on DIR, started as the enable command starts
//       it: "STARTED" (then stopped again) or "ERROR <the text the page shows>".
//   local_boundaries_tool download --site URL --name FILE
//       the updater's download of URL/FILE: "DOWNLOADED <path>" or "ERROR <text>".
//   local_boundaries_tool quic
//       the QUIC block on: "READY", then off when standard input ends: "OFF".
//   local_boundaries_tool probe --payload TEXT HOST PORT
//       one UDP datagram; "SENT".
//   local_boundaries_tool channel --interface NAME --address A --aggregator HOST:PORT --received FILE
//       a bonding channel's socket as the tunnel opens it: "READY port=N",
//       then each datagram it receives as a line of FILE until standard
//       input ends.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <sys/resource.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adblock/adblock_service.h"
#include "adblock/cert_manager.h"
#include "adblock/crash_guard.h"
#include "adblock/proxy/proxy_server.h"
#include "adblock/quic.h"
#include "app/event_emitter.h"
#include "app/updater.h"
#include "platform/command_runner.h"
#include "platform/firewall_rule.h"
#include "platform/system_proxy.h"
#include "platform/guardian_process.h"
#include "platform/known_folders.h"
#include "tunnel/bonding/channel_manager.h"

namespace asio = boost::asio;
using namespace quorvel;

namespace {

std::string option(const std::vector<std::string>& args, const std::string& name, const std::string& fallback = "") {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return fallback;
}

void wait_for_end_of_input() {
  std::string line;
  while (std::getline(std::cin, line) && line != "off") {
  }
}

// As many descriptors as the system lets this process have: the proxy's
// cap follows its limit.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int proxy(const std::vector<std::string>& args) {
  raise_descriptor_limit();
  auto certs = adblock::CertManager::create(option(args, "--data"));
  if (!certs) {
    std::cerr << "ERROR " << certs.error().display() << std::endl;
    return 1;
  }
  filter_engine::FilterSet set(/*debug=*/false);
  set.add_filters(std::vector<std::string>{"||ads.test^"}, {});
  auto built = filter_engine::FilterEngine::from_filter_set(std::move(set), /*optimize=*/true);
  auto engine = std::make_shared<filter_engine::FilterEngineHolder>(
      std::make_shared<const filter_engine::FilterEngine>(std::move(built.value())));
  adblock::proxy::ProxyServerSettings settings;
  settings.ca_cert_path = certs->ca_cert_path();
  settings.ca_key_path = certs->ca_key_path();
  settings.max_connections = std::stoul(option(args, "--max-connections", "0"));
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto server = adblock::proxy::ProxyServer::start(io.get_executor(), settings, engine, adblock::AdblockStats::create());
  if (!server) {
    std::cerr << "ERROR " << server.error().display() << std::endl;
    work.reset();
    runner.join();
    return 1;
  }
  std::cerr << "READY cap=" << (*server)->max_connections() << std::endl;
  wait_for_end_of_input();
  (*server)->stop();
  server->reset();
  work.reset();
  io.stop();
  runner.join();
  return 0;
}

int cleanup(const std::vector<std::string>& args) {
  auto runner = platform::make_command_runner();
  adblock::CrashGuardTargets targets;
  targets.proxy = platform::make_system_proxy_settings(runner);
  targets.firewall = platform::make_firewall_rules(runner);
  targets.saved_proxy_settings = option(args, "--saved");
  adblock::cleanup_stale_state(targets);
  std::cerr << "DONE" << std::endl;
  return 0;
}

template <typename T>
asio::awaitable<void> store(asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

int enable(const std::vector<std::string>& args) {
  adblock::AdblockServiceOptions options;
  options.runner = platform::make_command_runner();
  options.start_guardian = platform::start_guardian_process;
  // Lists from a port nothing serves: the start goes on with the embedded list.
  options.lists.hosts = adblock::ListHosts::all("https://127.0.0.1:9");
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto finish = [&](int code) {
    work.reset();
    runner.join();
    return code;
  };
  auto made = adblock::AdblockService::create(option(args, "--data"), options);
  if (!made) {
    std::cerr << "ERROR " << made.error().display() << std::endl;
    return finish(1);
  }
  auto service = *made;
  std::optional<Status> started;
  asio::co_spawn(io, store(service->start(), &started), asio::use_future).get();
  if (!*started) {
    std::cerr << "ERROR " << started->error().display() << std::endl;
    service.reset();
    return finish(0);
  }
  std::cerr << "STARTED" << std::endl;
  std::optional<Status> stopped;
  asio::co_spawn(io, store(service->stop(), &stopped), asio::use_future).get();
  service.reset();
  return finish(0);
}

class Discard : public app::EventEmitter {
 public:
  void emit(std::string_view, std::string_view) override {}
};

int download(const std::vector<std::string>& args) {
  app::UpdaterSettings settings;
  settings.update_site = option(args, "--site");
  settings.app_version = "0.1.3";
  app::Updater updater(settings, platform::make_known_folders(), nullptr);
  Discard events;
  asio::io_context io;
  std::optional<Result<std::string>> got;
  auto done = asio::co_spawn(io, store(updater.download_installer(events, "/" + option(args, "--name"),
                                                                  option(args, "--name")),
                                       &got),
                             asio::use_future);
  io.run();
  done.get();
  if (!*got) {
    std::cerr << "ERROR " << got->error().text() << std::endl;
    return 0;
  }
  std::cerr << "DOWNLOADED " << **got << std::endl;
  return 0;
}

int quic(const std::vector<std::string>&) {
  adblock::QuicBlocker blocker(platform::make_command_runner());
  if (auto on = blocker.enable(); !on) {
    std::cerr << "ERROR " << on.error().text() << std::endl;
    return 1;
  }
  std::cerr << "READY" << std::endl;
  wait_for_end_of_input();
  if (auto off = blocker.disable(); !off) {
    std::cerr << "ERROR " << off.error().text() << std::endl;
    return 1;
  }
  std::cerr << "OFF" << std::endl;
  return 0;
}

int probe(const std::vector<std::string>& args) {
  if (args.size() < 2) return 2;
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  socket.open(asio::ip::udp::v4());
  boost::system::error_code ec;
  const std::string payload = option(args, "--payload", "probe");
  socket.send_to(asio::buffer(payload),
                 {asio::ip::make_address(args[args.size() - 2]), static_cast<unsigned short>(std::stoi(args.back()))},
                 0, ec);
  if (ec) {
    std::cerr << "ERROR " << ec.message() << std::endl;
    return 1;
  }
  std::cerr << "SENT" << std::endl;
  return 0;
}

int channel(const std::vector<std::string>& args) {
  const std::string aggregator = option(args, "--aggregator");
  const auto colon = aggregator.rfind(':');
  if (colon == std::string::npos) return 2;
  asio::io_context io;
  auto socket = bonding::open_channel_socket(
      io.get_executor(), option(args, "--interface"), asio::ip::make_address_v4(option(args, "--address")),
      {asio::ip::make_address(aggregator.substr(0, colon)),
       static_cast<unsigned short>(std::stoi(aggregator.substr(colon + 1)))});
  if (!socket) {
    std::cerr << "ERROR " << socket.error().text() << std::endl;
    return 1;
  }
  std::ofstream received(option(args, "--received"), std::ios::app);
  std::vector<char> buffer(2048);
  std::function<void()> receive = [&] {
    (*socket)->async_receive(asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t n) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) received << std::string(buffer.data(), n) << std::endl;
      receive();
    });
  };
  receive();
  std::cerr << "READY port=" << (*socket)->local_endpoint().port() << std::endl;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  wait_for_end_of_input();
  asio::post(io, [&] { (*socket)->close(); });
  work.reset();
  runner.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 2;
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "proxy") return proxy(args);
  if (command == "cleanup") return cleanup(args);
  if (command == "enable") return enable(args);
  if (command == "download") return download(args);
  if (command == "quic") return quic(args);
  if (command == "probe") return probe(args);
  if (command == "channel") return channel(args);
  return 2;
}
