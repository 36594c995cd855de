// A test helper that starts exactly as quorvel_client does (rights settled
// first, then elevated through pkexec when it is not), and then, instead of
// the window, does one thing with the platform and service pieces:
//
//   privilege_helper store-credential <service> <entry> <secret>   > OK
//   privilege_helper tunnel <assigned ip> <endpoint ip:port>
//       > CONNECTED (or ERROR <text>), then waits for "disconnect" on stdin > OK
//   privilege_helper whoami [tmpdir]          > uid=<n> CapEff=<hex> CapAmb=<hex> [TMPDIR=<value>]
//   privilege_helper guard <saved proxy file>  > READY pid=<n> guardians=<pids of its own guardian copies>
//       (the desktop proxy pointed at the ad blocker and the QUIC block on, each with its crash
//       guardian; then waits, to be killed)
//   privilege_helper broker                   > one line per request sent to the network-administration
//       broker: requests outside its set, then one inside it (its reply's first two words)
//   privilege_helper misuse <adapter ip> <neighbour ip> <relay ip> <lan dev> <gateway>
//       what a program of the user's own could ask the broker for: "neighbour:", "foreign-dev:",
//       "foreign-via:", "quic-53:", "quic-table:" lines with the replies; then the adapter, its split
//       routes, the relay's host route and the QUIC table as the product makes them > READY; then one
//       command on stdin, after which it ends without undoing anything:
//         persist   TUNSETOWNER and TUNSETPERSIST on the adapter > VANISHED (the descriptor lost its
//                   adapter) or STILL after 30 s
//         hold      a child that keeps the adapter's descriptor (and nothing else) > HELD <pid>
//         persist-end  TUNSETOWNER and TUNSETPERSIST, then at once the end
//         flood     a child that keeps the broker's socket (and nothing else), then up to 500
//                   requests (refused ones) whose replies it never reads, sent while the broker
//                   takes them
//                   > FLOODED <sent> <child pid>
//         wait      nothing: waits until stdin closes
//   privilege_helper routes <adapter ip> <relay ip> <lan dev> <gateway> <foreign host>
//       the adapter > ADAPTER <index>; after a line on stdin its routes as the product makes them
//       ("add-relay:", "add-low:", "add-high:" lines), the delete of another member's relay route
//       <foreign host>/32 via <gateway> proto 81 ("foreign-81:") and of a host route no one made
//       ("gone:") > ROUTED; after another line the deletes of its own routes and of the adapter
//       ("del-low:", "del-high:", "del-relay:", "delete:") > DONE
//   privilege_helper foreign                  what a program asks of the broker while a link named
//       "Quorvel" that the broker did not make is there: "at-start:" (present or absent when the
//       program starts), "delete:", "split:", "dns:" lines with the replies
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "adblock/quic.h"
#include "adblock/sysproxy.h"
#include "app/elevation.h"
#include "platform/command_runner.h"
#include "platform/credential_store.h"
#include "platform/guardian_process.h"
#include "platform/elevation.h"
#include "platform/linux/firewall_rule_linux.h"
#include "platform/linux/net_admin_broker/wire.h"
#include "platform/linux/net_admin_channel_linux.h"
#include "platform/tunnel_socket_mark.h"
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
  std::string line, eff, amb, nnp;
  while (std::getline(in, line)) {
    if (line.rfind("CapEff:", 0) == 0) eff = line.substr(8);
    if (line.rfind("CapAmb:", 0) == 0) amb = line.substr(8);
    if (line.rfind("NoNewPrivs:", 0) == 0) nnp = line.substr(12);
  }
  std::cout << "uid=" << ::getuid() << " CapEff=" << eff << " CapAmb=" << amb << " NoNewPrivs=" << nnp;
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

// The processes whose parent is this one: the guardians it started itself.
std::string own_children() {
  std::string out;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("PPid:", 0) == 0) {
        if (line.substr(line.find_first_not_of(" \t", 5)) == self) out += (out.empty() ? "" : ",") + pid;
        break;
      }
    }
  }
  return out;
}

int guard(const std::vector<std::string>& args) {
  if (args.size() != 2) return 2;
  (void)log::install();
  auto runner = platform::make_command_runner();
  adblock::SystemProxy proxy(runner, std::string(adblock::kProxyHost), adblock::kProxyPort,
                             {.saved_settings = args[1], .start_guardian = platform::start_guardian_process});
  adblock::QuicBlocker quic(runner, {.start_guardian = platform::start_guardian_process});
  if (auto s = proxy.enable(); !s) {
    std::cout << "ERROR " << s.error().display() << std::endl;
    return 1;
  }
  if (auto s = quic.enable(); !s) {
    std::cout << "ERROR " << s.error().display() << std::endl;
    return 1;
  }
  std::cout << "READY pid=" << ::getpid() << " guardians=" << own_children() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}

// The program's channel to the broker; nothing, said, when it has none.
platform::linux_net_admin::NetAdminChannel* the_broker() {
  auto* broker = platform::linux_net_admin::NetAdminChannel::get();
  if (broker == nullptr) std::cout << "NO BROKER" << std::endl;
  return broker;
}

// What another program of the user could ask the broker for through the
// program's socket: each refused with its reason, and the broker still
// serves the request after them.
int broker_requests() {
  auto* broker = the_broker();
  if (broker == nullptr) return 1;
  const std::vector<std::vector<std::string>> requests = {
      {"run", "ip", "-4", "route", "add", "0.0.0.0/1", "dev", "lo", "metric", "5"},
      {"run", "nft", "delete", "table", "inet", "filter"},
      {"run", "ip", "neigh", "flush", "all"},
      {"run", "/bin/sh", "-c", "id"},
      {"run", "ip", "-4", "route", "get", "127.0.0.1"},
  };
  for (const auto& request : requests) {
    auto reply = broker->call(request);
    if (reply) {
      std::cout << "ok " << (reply->words.empty() ? "" : reply->words[0]) << std::endl;
    } else {
      std::cout << "error " << reply.error().text() << std::endl;
    }
  }
  return 0;
}

std::string reply_text(const Result<platform::linux_net_admin::BrokerReply>& reply) {
  if (!reply) return "error " + reply.error().text();
  std::string out = "ok";
  if (!reply->words.empty()) out += " " + reply->words[0];
  if (reply->words.size() >= 3 && !reply->words[2].empty()) {
    std::string err = reply->words[2];
    out += " " + err.substr(0, err.find('\n'));
  }
  return out;
}

// The adapter as the product asks for it: its descriptor, or -1, said.
int open_adapter(platform::linux_net_admin::NetAdminChannel& broker, const std::string& address) {
  auto tun = broker.call({"tun", address, "255.255.255.255", "1420", "0"});
  if (!tun || tun->fd < 0) {
    std::cout << "ERROR adapter: " << reply_text(tun) << std::endl;
    return -1;
  }
  return tun->fd;
}

// The owner first: the broker deletes the adapter as soon as it sees it
// persistent, after which the descriptor takes no more settings.
bool make_persistent(int tun) {
  return ::ioctl(tun, TUNSETOWNER, static_cast<unsigned long>(::getuid())) == 0 && ::ioctl(tun, TUNSETPERSIST, 1L) == 0;
}

// The broker's socket (the program's one SOCK_SEQPACKET socket), or -1.
int broker_socket() {
  for (int fd = 3; fd < 1024; ++fd) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_SEQPACKET) return fd;
  }
  return -1;
}

int misuse(const std::vector<std::string>& args) {
  if (args.size() != 6) return 2;
  auto* broker = the_broker();
  if (broker == nullptr) return 1;
  const std::string& address = args[1];
  const std::string& neighbour = args[2];
  const std::string& relay = args[3];
  const std::string& lan = args[4];
  const std::string& gateway = args[5];
  auto script = [](const std::string& table, std::uint16_t port) {
    return platform::nft_block_script(table, port, platform::kTunnelSocketMark, ::getuid()).value();
  };
  std::cout << "neighbour: " << reply_text(broker->call({"tun", neighbour, "255.255.255.255", "1420", "0"})) << std::endl;
  std::cout << "foreign-dev: "
            << reply_text(broker->call({"run", "ip", "-4", "route", "del", "203.0.113.9/32", "dev", lan})) << std::endl;
  std::cout << "foreign-via: "
            << reply_text(broker->call({"run", "ip", "-4", "route", "del", "198.51.100.7/32", "via", gateway, "dev", lan}))
            << std::endl;
  std::cout << "quic-53: " << reply_text(broker->call({"run", "nft", script("Quorvel-BlockQUIC", 53)})) << std::endl;
  std::cout << "quic-table: " << reply_text(broker->call({"run", "nft", script("Quorvel-BlockNTP", 443)})) << std::endl;

  const int fd = open_adapter(*broker, address);
  if (fd < 0) return 1;
  for (const std::vector<std::string>& request :
       {std::vector<std::string>{"run", "ip", "-4", "route", "add", relay + "/32", "via", gateway, "dev", lan},
        {"run", "ip", "-4", "route", "add", "0.0.0.0/1", "dev", "Quorvel", "metric", "5"},
        {"run", "ip", "-4", "route", "add", "128.0.0.0/1", "dev", "Quorvel", "metric", "5"},
        {"run", "nft", script("Quorvel-BlockQUIC", 443)}}) {
    const std::string got = reply_text(broker->call(request));
    if (got != "ok 0") {
      std::cout << "ERROR " << request[2] << " " << got << std::endl;
      return 1;
    }
  }
  std::cout << "READY" << std::endl;
  std::string command;
  std::getline(std::cin, command);
  if (command == "persist") {
    if (!make_persistent(fd)) {
      std::cout << "ERROR persist: " << std::strerror(errno) << std::endl;
      return 1;
    }
    // The broker deletes the adapter; the descriptor reports the loss to
    // the next poll or read (packets already queued are read first).
    bool lost = false;
    std::string how;
    std::vector<std::uint8_t> packet(65536);
    for (int tries = 0; tries < 300 && !lost; ++tries) {
      pollfd watch{fd, POLLIN, 0};
      const int ready = ::poll(&watch, 1, 100);
      if (ready == 1 && (watch.revents & POLLERR) != 0) {
        lost = true;
        how = "poll error";
      } else if (ready == 1 && ::read(fd, packet.data(), packet.size()) < 0 && errno != EAGAIN && errno != EINTR) {
        lost = true;
        how = std::strerror(errno);
      }
    }
    std::cout << (lost ? "VANISHED " + how : "STILL") << std::endl;
  } else if (command == "persist-end") {
    if (!make_persistent(fd)) {
      std::cout << "ERROR persist: " << std::strerror(errno) << std::endl;
      return 1;
    }
  } else if (command == "hold") {
    const pid_t child = ::fork();
    if (child == 0) {
      // Only the adapter's descriptor stays: the broker sees its program end.
      for (int other = 3; other < 1024; ++other) {
        if (other != fd) ::close(other);
      }
      ::pause();
      ::_exit(0);
    }
    std::cout << "HELD " << child << std::endl;
  } else if (command == "flood") {
    const int channel = broker_socket();
    const pid_t child = ::fork();
    if (child == 0) {
      // The socket stays open, unread: the broker sees its program end by its pidfd alone.
      for (int other = 0; other < 1024; ++other) {
        if (other != channel) ::close(other);
      }
      ::pause();
      ::_exit(0);
    }
    // Refused at once, so the broker answers as fast as they come, and
    // its replies fill the socket long before the 500th.
    const std::vector<std::string> request{"run", "ip", "neigh", "flush", "all"};
    int sent = 0;
    while (sent < 500) {
      if (platform::net_admin_wire::send_message(channel, request, -1, false)) {
        ++sent;
        continue;
      }
      if (errno != EAGAIN) break;
      pollfd writable{channel, POLLOUT, 0};
      if (::poll(&writable, 1, 1000) != 1) break;  // the broker reads no more
    }
    std::cout << "FLOODED " << sent << " " << child << std::endl;
  } else {
    for (std::string line; std::getline(std::cin, line);) {
    }
  }
  return 0;
}

int routes(const std::vector<std::string>& args) {
  if (args.size() != 6) return 2;
  auto* broker = the_broker();
  if (broker == nullptr) return 1;
  const std::string& relay = args[2];
  const std::string& lan = args[3];
  const std::string& gateway = args[4];
  if (open_adapter(*broker, args[1]) < 0) return 1;
  std::cout << "ADAPTER " << ::if_nametoindex("Quorvel") << std::endl;
  std::string line;
  std::getline(std::cin, line);
  using Words = std::vector<std::string>;
  const Words relay_route{"ip", "-4", "route", "add", relay + "/32", "via", gateway, "dev", lan, "proto", "81"};
  const Words low{"ip", "-4", "route", "add", "0.0.0.0/1", "dev", "Quorvel", "metric", "5", "proto", "81"};
  const Words high{"ip", "-4", "route", "add", "128.0.0.0/1", "dev", "Quorvel", "metric", "5", "proto", "81"};
  auto ask = [&](const std::string& key, Words argv, const char* verb = nullptr) {
    if (verb != nullptr) argv[3] = verb;
    argv.insert(argv.begin(), "run");
    std::cout << key << ": " << reply_text(broker->call(argv)) << std::endl;
  };
  ask("add-relay", relay_route);
  ask("add-low", low);
  ask("add-high", high);
  ask("foreign-81", {"ip", "-4", "route", "del", args[5] + "/32", "via", gateway, "dev", lan, "proto", "81"});
  ask("gone", {"ip", "-4", "route", "del", "203.0.113.77/32", "via", gateway, "dev", lan, "proto", "81"});
  std::cout << "ROUTED" << std::endl;
  std::getline(std::cin, line);
  ask("del-low", low, "del");
  ask("del-high", high, "del");
  ask("del-relay", relay_route, "del");
  ask("delete", {"ip", "link", "delete", "dev", "Quorvel"});
  std::cout << "DONE" << std::endl;
  return 0;
}

int foreign() {
  const bool there = ::if_nametoindex("Quorvel") != 0;
  std::cout << "at-start: " << (there ? "present" : "absent") << std::endl;
  auto* broker = the_broker();
  if (broker == nullptr) return 1;
  std::cout << "delete: " << reply_text(broker->call({"run", "ip", "link", "delete", "dev", "Quorvel"})) << std::endl;
  std::cout << "split: "
            << reply_text(broker->call({"run", "ip", "-4", "route", "add", "0.0.0.0/1", "dev", "Quorvel", "metric", "5"}))
            << std::endl;
  std::cout << "dns: " << reply_text(broker->call({"run", "resolvectl", "dns", "Quorvel", "192.0.2.53"})) << std::endl;
  return 0;
}

int run_command(const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  if (args[0] == "store-credential") return store_credential(args);
  if (args[0] == "tunnel") return tunnel(args);
  if (args[0] == "whoami") return whoami(args);
  if (args[0] == "broker") return broker_requests();
  if (args[0] == "guard") return guard(args);
  if (args[0] == "misuse") return misuse(args);
  if (args[0] == "foreign") return foreign();
  if (args[0] == "routes") return routes(args);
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
