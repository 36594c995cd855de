// quorvel_tunnel_peer: runs the packet loop on a TUN device of its own, for
// the end-to-end test and the throughput benchmark. It must run inside a
// network namespace made for the test.
//
//   quorvel_tunnel_peer --tun qv0 --address 10.99.0.2 --mtu 1420
//       --private-key-file key --peer-public-key <base64>
//       --endpoint 198.51.100.1:51820 [--bind 198.51.100.2:51821]
//       [--stats-file stats.json] [--threads 1] [--offload on|off] [--crypto-workers 0]
//       [--workers-when-busy on|off]
//
// --crypto-workers N gives each direction N threads that share the cipher
// work of large batches with the loop (default 0: none); with
// --workers-when-busy on (the default, as in the client) only while that
// direction's loop is busy, with off always.
// --offload (default on) opens the TUN device with segmentation offloads
// where the kernel has them, as the client does; off gives plain packets.
// The loop's log lines go to standard output. The live traffic counters are
// written to --stats-file (as their JSON form) every 100 ms and once more on
// exit. SIGINT or SIGTERM sets the loop's stop signal; the process exits
// when the loop has ended.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tun_device.h"
#include "tunnel/packet_loop.h"
#include "util/async_rw_lock.h"
#include "util/base64.h"
#include "util/log.h"

namespace asio = boost::asio;
using namespace quorvel;

namespace {

std::optional<std::array<std::uint8_t, 32>> key_of(const std::string& text) {
  auto bytes = base64_decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::optional<std::array<std::uint8_t, 4>> ipv4_of(const std::string& text) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address_v4(text, ec);
  if (ec) return std::nullopt;
  return address.to_bytes();
}

std::optional<asio::ip::udp::endpoint> endpoint_of(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  auto address = asio::ip::make_address_v4(text.substr(0, colon), ec);
  if (ec) return std::nullopt;
  try {
    return asio::ip::udp::endpoint(address, static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1))));
  } catch (...) {
    return std::nullopt;
  }
}

void write_stats(const std::string& path, const tunnel::TrafficStats& stats) {
  if (path.empty()) return;
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << tunnel::traffic_stats_to_json(stats) << "\n";
  }
  std::rename(temp.c_str(), path.c_str());
}

int usage() {
  std::cerr << "usage: quorvel_tunnel_peer --tun NAME --address A.B.C.D [--netmask M] [--mtu N]\n"
               "         --private-key-file PATH --peer-public-key BASE64 --endpoint IP:PORT\n"
               "         [--bind IP:PORT] [--stats-file PATH] [--threads N] [--offload on|off]\n"
               "         [--crypto-workers N] [--workers-when-busy on|off]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name.rfind("--", 0) != 0) return usage();
    options[name.substr(2)] = argv[i + 1];
  }
  if (argc % 2 == 0) return usage();
  for (const char* required : {"tun", "address", "private-key-file", "peer-public-key", "endpoint"}) {
    if (!options.count(required)) return usage();
  }
  (void)log::install();

  std::string private_text;
  {
    std::ifstream in(options["private-key-file"]);
    std::getline(in, private_text);
  }
  auto private_key = key_of(private_text);
  auto peer_key = key_of(options["peer-public-key"]);
  auto address = ipv4_of(options["address"]);
  auto netmask = ipv4_of(options.count("netmask") ? options["netmask"] : "255.255.255.255");
  auto endpoint = endpoint_of(options["endpoint"]);
  if (!private_key || !peer_key || !address || !netmask || !endpoint) {
    std::cerr << "quorvel_tunnel_peer: a key, address or endpoint does not parse\n";
    return 2;
  }

  // --threads: runtime threads (default 1). On a busy veth path one thread
  // does best: the hand-offs between threads cost more than they win.
  asio::io_context io;
  platform::TunConfig config;
  config.name = options["tun"];
  config.address = *address;
  config.netmask = *netmask;
  config.mtu = static_cast<std::uint16_t>(std::stoul(options.count("mtu") ? options["mtu"] : "1420"));
  config.offload = !options.count("offload") || options["offload"] != "off";
  auto device = platform::create_tun_device(io.get_executor(), config);
  if (!device) {
    std::cerr << "quorvel_tunnel_peer: " << device.error().display() << "\n";
    return 1;
  }

  asio::ip::udp::socket socket(io);
  try {
    socket.open(asio::ip::udp::v4());
    // Room for bursts: the default receive buffer drops datagrams under
    // bulk TCP long before the loop is the limit.
    socket.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    socket.set_option(asio::socket_base::send_buffer_size(4 << 20));
    if (options.count("bind")) {
      auto bind = endpoint_of(options["bind"]);
      if (!bind) return usage();
      socket.bind(*bind);
    } else {
      socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    }
    socket.connect(*endpoint);
  } catch (const std::exception& e) {
    std::cerr << "quorvel_tunnel_peer: socket: " << e.what() << "\n";
    return 1;
  }

  auto stop = std::make_shared<Watch<bool>>(false);
  auto stats = std::make_shared<tunnel::SharedTrafficStats>();
  bool ended = false;

  tunnel::PacketLoopArgs args;
  args.device = std::move(*device);
  args.stop = stop;
  args.private_key = *private_key;
  args.peer_public_key = *peer_key;
  args.transport.emplace(tunnel::TunnelTransport::udp(std::move(socket)));
  args.stats = stats;
  if (options.count("crypto-workers")) args.crypto_workers = std::stoul(options["crypto-workers"]);
  if (options.count("workers-when-busy")) args.workers_only_when_busy = options["workers-when-busy"] != "off";
  const std::string stats_path = options.count("stats-file") ? options["stats-file"] : "";

  // Signals, the stats ticker and the loop's end meet on one strand.
  auto control = asio::make_strand(io);
  asio::signal_set signals(control, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) stop->set(true);
  });
  asio::steady_timer ticker(control);
  std::function<void()> tick = [&] {
    if (auto guard = stats->try_read()) write_stats(stats_path, **guard);
    if (ended) return;
    ticker.expires_after(std::chrono::milliseconds(100));
    ticker.async_wait([&](const boost::system::error_code& ec) {
      if (!ec) tick();
    });
  };
  asio::post(control, tick);
  asio::co_spawn(io, tunnel::run_packet_loop(std::move(args)), asio::bind_executor(control, [&](std::exception_ptr) {
    ended = true;
    signals.cancel();
    ticker.cancel();
  }));
  std::vector<std::thread> threads;
  const int thread_count = options.count("threads") ? std::max(1, std::stoi(options["threads"])) : 1;
  for (int i = 1; i < thread_count; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  if (auto guard = stats->try_read()) write_stats(stats_path, **guard);
  std::cout.flush();
  return 0;
}
