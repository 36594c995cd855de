// A driver of the ad blocker's OS switches for the end-to-end test, on the
// real back ends of this machine (GNOME settings through gsettings, the
// nftables QUIC block, crash guardian processes). Protocol lines go to
// standard error (standard output carries the log):
//
//   adblock_os_tool hold --saved FILE [--no-quic]
//       enables the system proxy (127.0.0.1:9898) and the QUIC block, prints
//       "READY guardians=PID,PID", then waits for "off" on standard input,
//       disables both and prints "OFF" (or "ERROR <text>").
//   adblock_os_tool cleanup --saved FILE
//       the start-up clean-up of a crashed run's leftovers; prints "DONE".
//   adblock_os_tool probe --mark HOST PORT
//       sends one datagram from a socket with the tunnel's mark; "SENT".
//   adblock_os_tool read-as --uid U --gid G --home H
//       reads the proxy setting through the command an elevated program
//       uses for the desktop user (setpriv, env, gsettings); prints
//       "STATE enabled=0|1 server=HOST:PORT".
//   adblock_os_tool service --data DIR --level LEVEL --lists ORIGIN --lists-ca FILE
//       the whole ad-block service on the real back ends (proxy on
//       127.0.0.1:9898, system proxy, QUIC block, guardians), lists fetched
//       from ORIGIN (the list stand-in) at LEVEL; prints "STARTED lists=N
//       blocks=0|1" (N: list files on disk; blocks: the engine blocks a
//       rule of EasyList), then waits for "off", stops the service and
//       prints "STOPPED" (or "ERROR <text>").
//   adblock_os_tool startup --data DIR
//       a program start and orderly stop without ad blocking: the service
//       built on DIR on the real back ends (its start-up clean-up of a
//       crashed run's leftovers, with the saved settings in
//       DIR/adblock/saved_system_proxy.json), then stopped; prints "STOPPED".
//   adblock_os_tool commands --data DIR
//       the program's core with its command dispatcher and the ad-block
//       service built on DIR on the real back ends (proxy on
//       127.0.0.1:9898, guardians); each line on standard input is a page
//       command sent through Core::invoke ("enable_adblock",
//       "disable_adblock", "get_adblock_status"), answered with
//       "ANSWER <command> <JSON value or error text>"; at the end of input
//       the program's orderly stop (Quit) runs and "QUIT" is printed.
//   adblock_os_tool watchdog --saved FILE --period-ms N --task-ms N
//       enables the system proxy, lets a stand-in proxy task end after
//       --task-ms and runs the watchdog with --period-ms; prints "RESET"
//       once the watchdog switched the proxy back, then exits.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "adblock/adblock_service.h"
#include "adblock/crash_guard.h"
#include "adblock/proxy_watchdog.h"
#include "adblock/quic.h"
#include "adblock/sysproxy.h"
#include "commands/testing/command_harness.h"
#include "platform/guardian_process.h"
#include "platform/linux/system_proxy_linux.h"
#include "platform/tunnel_socket_mark.h"
#include "filter_engine/request.h"

namespace asio = boost::asio;
using namespace quorvel;
using namespace quorvel::adblock;

namespace {

std::string option(const std::vector<std::string>& args, const std::string& name, const std::string& fallback = "") {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return fallback;
}

bool flag(const std::vector<std::string>& args, const std::string& name) {
  for (const auto& a : args) {
    if (a == name) return true;
  }
  return false;
}

SystemProxyOptions proxy_options(const std::vector<std::string>& args) {
  SystemProxyOptions o;
  o.saved_settings = option(args, "--saved");
  o.start_guardian = platform::start_guardian_process;
  return o;
}

// The guardians' process ids, read from our children.
std::string guardian_pids() {
  std::string out;
  std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) out += (out.empty() ? "" : ",") + pid;
  }
  return out;
}

int hold(const std::vector<std::string>& args) {
  auto runner = platform::make_command_runner();
  SystemProxy proxy(runner, std::string(kProxyHost), kProxyPort, proxy_options(args));
  QuicBlocker quic(runner, {.start_guardian = platform::start_guardian_process});
  if (auto s = proxy.enable(); !s) {
    std::cerr << "ERROR " << s.error().text() << std::endl;
    return 1;
  }
  if (!flag(args, "--no-quic")) {
    if (auto s = quic.enable(); !s) {
      std::cerr << "ERROR " << s.error().text() << std::endl;
      return 1;
    }
  }
  std::cerr << "READY guardians=" << guardian_pids() << std::endl;
  std::string line;
  while (std::getline(std::cin, line) && line != "off") {
  }
  Status off = proxy.disable();
  Status quic_off = quic.disable();
  if (!off || !quic_off) {
    std::cerr << "ERROR " << (!off ? off.error().text() : quic_off.error().text()) << std::endl;
    return 1;
  }
  std::cerr << "OFF" << std::endl;
  return 0;
}

CrashGuardTargets targets(const std::vector<std::string>& args) {
  auto runner = platform::make_command_runner();
  CrashGuardTargets t;
  t.proxy = platform::make_system_proxy_settings(runner);
  t.firewall = platform::make_firewall_rules(runner);
  t.saved_proxy_settings = option(args, "--saved");
  return t;
}

int cleanup(const std::vector<std::string>& args) {
  cleanup_stale_state(targets(args));
  std::cerr << "DONE" << std::endl;
  return 0;
}

int probe(const std::vector<std::string>& args) {
  if (args.size() < 3) return 2;
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  socket.open(asio::ip::udp::v4());
  if (flag(args, "--mark")) {
    if (auto s = platform::mark_tunnel_socket(socket.native_handle()); !s) {
      std::cerr << "ERROR " << s.error().text() << std::endl;
      return 1;
    }
  }
  const std::string& host = args[args.size() - 2];
  auto port = static_cast<unsigned short>(std::stoi(args.back()));
  boost::system::error_code ec;
  const std::string payload = option(args, "--payload", "probe");
  socket.send_to(asio::buffer(payload), {asio::ip::make_address(host), port}, 0, ec);
  if (ec) {
    std::cerr << "ERROR " << ec.message() << std::endl;
    return 1;
  }
  std::cerr << "SENT" << std::endl;
  return 0;
}

int read_as(const std::vector<std::string>& args) {
  platform::LinuxKnownFolders::InvokingUser user{static_cast<uid_t>(std::stoul(option(args, "--uid", "0"))),
                                                 static_cast<gid_t>(std::stoul(option(args, "--gid", "0"))),
                                                 option(args, "--home", "/")};
  auto getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  platform::GnomeSystemProxySettings settings(platform::make_command_runner(),
                                              platform::gsettings_command(user, getenv));
  auto state = settings.read();
  if (!state) {
    std::cerr << "ERROR " << state.error().text() << std::endl;
    return 1;
  }
  std::cerr << "STATE enabled=" << (state->enabled ? 1 : 0) << " server=" << state->server.value_or("") << std::endl;
  return 0;
}

template <typename T>
asio::awaitable<void> store(asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

int service(const std::vector<std::string>& args) {
  AdblockServiceOptions options;
  options.runner = platform::make_command_runner();
  options.start_guardian = platform::start_guardian_process;
  options.lists.hosts = ListHosts::all(option(args, "--lists"));
  options.lists.ca_file = option(args, "--lists-ca");
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto finish = [&](int code) {
    work.reset();
    runner.join();
    return code;
  };
  auto made = AdblockService::create(option(args, "--data"), options);
  if (!made) {
    std::cerr << "ERROR " << made.error().display() << std::endl;
    return finish(1);
  }
  auto service = *made;
  if (auto level = service->set_filter_level(option(args, "--level", "Standard")); !level) {
    std::cerr << "ERROR " << level.error().display() << std::endl;
    return finish(1);
  }
  std::optional<Status> started;
  asio::co_spawn(io, store(service->start(), &started), asio::use_future).get();
  if (!*started) {
    std::cerr << "ERROR " << started->error().display() << std::endl;
    return finish(1);
  }
  std::size_t lists = 0;
  for (const auto& entry : std::filesystem::directory_iterator(service->engine()->lists_dir())) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".txt") && name.front() != '_') ++lists;
  }
  auto request = filter_engine::FilterRequest::create("https://doubleclick.net/ad.js", "https://news.example/", "script");
  const auto verdict = service->engine()->holder()->check_network_request(*request);
  std::cerr << "STARTED lists=" << lists << " blocks=" << (verdict.matched && !verdict.exception ? 1 : 0) << std::endl;
  std::string line;
  while (std::getline(std::cin, line) && line != "off") {
  }
  std::optional<Status> stopped;
  asio::co_spawn(io, store(service->stop(), &stopped), asio::use_future).get();
  std::cerr << (!*stopped ? "ERROR " + stopped->error().display()
                          : service->running() ? std::string("ERROR still running") : std::string("STOPPED"))
            << std::endl;
  service.reset();
  return finish(0);
}

int startup(const std::vector<std::string>& args) {
  AdblockServiceOptions options;
  options.runner = platform::make_command_runner();
  options.start_guardian = platform::start_guardian_process;
  asio::io_context io;
  auto made = AdblockService::create(option(args, "--data"), options);
  if (!made) {
    std::cerr << "ERROR " << made.error().display() << std::endl;
    return 1;
  }
  auto stopped = asio::co_spawn(io, (*made)->stop(), asio::use_future);
  io.run();
  (void)stopped.get();  // nothing was started
  std::cerr << "STOPPED" << std::endl;
  return 0;
}

int command_path(const std::vector<std::string>& args) {
  commands::testing::HarnessSetup setup;
  // Lists from a port nothing serves: the first start goes on with the
  // embedded list.
  setup.adblock.lists.hosts = ListHosts::all("https://127.0.0.1:9");
  setup.adblock.runner = platform::make_command_runner();
  setup.adblock.start_guardian = platform::start_guardian_process;
  setup.adblock.proxy_addr = {asio::ip::make_address_v4(std::string(kProxyHost)), kProxyPort};
  setup.adblock.proxy_listening = nullptr;
  {
    commands::testing::CommandHarness harness(commands::testing::kNoBackend, nullptr,
                                              commands::testing::CommandHarness::short_timeouts(), std::move(setup),
                                              option(args, "--data"));
    std::cerr << "READY" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      std::cerr << "ANSWER " << line << " " << commands::testing::text_of(harness.call(line)) << std::endl;
    }
  }
  std::cerr << "QUIT" << std::endl;
  return 0;
}

int watchdog(const std::vector<std::string>& args) {
  auto runner = platform::make_command_runner();
  SystemProxy proxy(runner, std::string(kProxyHost), kProxyPort, proxy_options(args));
  if (auto s = proxy.enable(); !s) {
    std::cerr << "ERROR " << s.error().text() << std::endl;
    return 1;
  }
  auto active = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> task_finished{false};
  std::thread task([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(option(args, "--task-ms", "300"))));
    task_finished = true;
  });
  task.detach();
  asio::io_context io;
  ProxyTaskProbe check = [&]() -> asio::awaitable<ProxyTaskStatus> {
    co_return task_finished ? ProxyTaskStatus::Finished : ProxyTaskStatus::Running;
  };
  auto guard = targets(args);
  auto emergency = [guard] { emergency_disable_proxy(guard); };
  asio::co_spawn(io,
                 run_proxy_watchdog(check, active, emergency,
                                    {.period = std::chrono::milliseconds(std::stoi(option(args, "--period-ms", "200")))}),
                 asio::detached);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (active->load() && std::chrono::steady_clock::now() < deadline) {
    io.run_for(std::chrono::milliseconds(50));
  }
  if (active->load()) {
    std::cerr << "ERROR the watchdog did not reset the proxy" << std::endl;
    return 1;
  }
  std::cerr << "RESET" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 2;
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "hold") return hold(args);
  if (command == "cleanup") return cleanup(args);
  if (command == "probe") return probe(args);
  if (command == "watchdog") return watchdog(args);
  if (command == "service") return service(args);
  if (command == "startup") return startup(args);
  if (command == "commands") return command_path(args);
  if (command == "read-as") return read_as(args);
  return 2;
}
