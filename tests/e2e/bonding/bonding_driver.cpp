// Runs the bonding library against the machine's real interfaces, for the
// end-to-end test: channel creation, the link monitor and the bonded
// receive, as a bonded connection runs them, with the channel table printed
// as JSON lines.
//
//   bonding_driver --aggregator 10.9.0.1:51830 --tunnel-adapter Quorvel --tunnel-address 10.64.0.2
//
// Standard output: the program's log lines, and every 100 ms a line
// "STATUS [{...ChannelStatus...}, ...]". Standard input takes "send N"
// (N data datagrams through BondedTransport::send) and "quit"; end of input
// stops it too. Each datagram the bonded receive hands over is printed as
// "RECV <first byte> <length>".
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "tunnel/bonding/bonded_transport.h"
#include "tunnel/bonding/channel_manager.h"
#include "tunnel/bonding/link_monitor.h"
#include "util/log.h"

namespace asio = boost::asio;
using namespace quorvel;
using namespace quorvel::bonding;
using namespace std::chrono_literals;

namespace {

asio::ip::udp::endpoint parse_endpoint(const std::string& text) {
  auto colon = text.rfind(':');
  return {asio::ip::make_address(text.substr(0, colon)),
          static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1)))};
}

void print_line(const std::string& line) {
  // One write with its end of line, so that a log line written from another
  // thread never lands inside it.
  const std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string aggregator, adapter, address, mode_text = "Speed";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--aggregator") aggregator = argv[i + 1];
    else if (key == "--tunnel-adapter") adapter = argv[i + 1];
    else if (key == "--tunnel-address") address = argv[i + 1];
    else if (key == "--mode") mode_text = argv[i + 1];
  }
  if (aggregator.empty()) {
    std::fprintf(stderr, "usage: bonding_driver --aggregator IP:PORT [--tunnel-adapter NAME] "
                         "[--tunnel-address IP] [--mode Speed|Redundant|Quality]\n");
    return 2;
  }
  (void)log::install();
  auto mode = parse_bonding_mode(mode_text);
  if (!mode) {
    std::fprintf(stderr, "Invalid bonding mode\n");
    return 2;
  }
  ChannelExclusions exclusions{adapter, std::nullopt};
  if (!address.empty()) exclusions.assigned_address = asio::ip::make_address_v4(address);

  asio::io_context io;
  auto table = std::make_shared<ChannelTable>(parse_endpoint(aggregator), exclusions);
  auto reorder = std::make_shared<AsyncMutex<ReorderBuffer>>(10);
  auto monitor = std::make_shared<LinkMonitor>(table, reorder);
  auto queue = std::make_shared<BondedQueue>(kBondedQueueCapacity);
  SessionToken token{};
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(0x10 + i);
  auto transport = std::make_shared<BondedTransport>(BondedTransport::Parts{*mode, token, table, monitor, reorder, queue});
  auto stop = std::make_shared<Watch<bool>>(false);

  asio::co_spawn(io, create_bonding_channels({table, token, queue, stop, nullptr, nullptr}), asio::detached);
  asio::co_spawn(io, run_link_monitor(monitor, stop), asio::detached);

  // The packet loop's side: the bonded receive, in order.
  asio::co_spawn(io, [transport, stop]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buffer(65536);
    while (!stop->get()) {
      auto n = co_await transport->recv(buffer);
      if (!n) {
        print_line("RECV-ERROR " + n.error().message);
        co_return;
      }
      if (*n > 0) print_line("RECV " + std::to_string(buffer[0]) + " " + std::to_string(*n));
    }
  }, asio::detached);

  asio::co_spawn(io, [table, stop]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!stop->get()) {
      nlohmann::ordered_json rows = nlohmann::ordered_json::array();
      {
        auto channels = co_await table->read();
        for (const auto& [id, channel] : channels->channels) rows.push_back(to_json(channel_status(channel)));
      }
      print_line("STATUS " + rows.dump());
      timer.expires_after(100ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }, asio::detached);

  asio::co_spawn(io, [&io, transport, stop, queue]() -> asio::awaitable<void> {
    asio::posix::stream_descriptor input(io, ::dup(0));
    asio::streambuf lines;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(input, lines, '\n', asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      std::string line(asio::buffers_begin(lines.data()), asio::buffers_begin(lines.data()) + n - 1);
      lines.consume(n);
      if (line == "quit") break;
      if (line.rfind("send ", 0) == 0) {
        const int count = std::stoi(line.substr(5));
        int failed = 0;
        for (int i = 0; i < count; ++i) {
          std::vector<std::uint8_t> datagram(100 + i % 200, static_cast<std::uint8_t>(i));
          if (!co_await transport->send(datagram)) ++failed;
        }
        print_line("SENT " + std::to_string(count - failed) + " " + std::to_string(failed));
      }
    }
    stop->set(true);
    queue->close();
  }, asio::detached);

  io.run();
  return 0;
}
