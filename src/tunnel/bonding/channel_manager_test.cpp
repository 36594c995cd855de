#include "tunnel/bonding/channel_manager.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/detached.hpp>

#include <unistd.h>

#include "tunnel/bonding/test_support.h"
#include "util/log.h"
#include "util/testing/eventually.h"

namespace quorvel::bonding {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::run;
using quorvel::testing::run_until;

SessionToken token() {
  SessionToken t{};
  t[0] = 0x42;
  return t;
}

// Channel sockets are pinned to a device, which on Linux needs the right to
// use SO_BINDTODEVICE; the loopback device stands for the interfaces here.
bool can_pin() {
  asio::io_context io;
  auto s = open_channel_socket(io.get_executor(), "lo", ip::address_v4::loopback(),
                               ip::udp::endpoint(ip::address_v4::loopback(), 9));
  return s.has_value();
}

struct ManagerFixture {
  asio::io_context io;
  testing::LoopbackPeer peer{io};
  std::shared_ptr<ChannelTable> table = std::make_shared<ChannelTable>(peer.endpoint());
  std::shared_ptr<BondedQueue> queue = std::make_shared<BondedQueue>(kBondedQueueCapacity);
  std::shared_ptr<Watch<bool>> stop = std::make_shared<Watch<bool>>(false);
  std::vector<platform::LocalInterface> interfaces;

  ChannelCreation creation() {
    return {table, token(), queue, stop, nullptr, [this] { return interfaces; }};
  }
  void scan() { run(io, scan_interfaces(creation())); }
  ChannelMap& map() { return **table->try_write(); }
};

TEST(ChannelManagerTest, OneChannelPerInterfaceAnnouncedOnceFromItsOwnSocket) {
  if (!can_pin()) GTEST_SKIP() << "SO_BINDTODEVICE is not permitted here";
  ManagerFixture f;
  // "lo" twice (the second address of the same interface), an address that
  // is not local (its bind fails), and IPv6 (skipped).
  f.interfaces = {{"lo", 1, ip::make_address("::1")},
                  {"lo", 1, ip::make_address("192.0.2.1")},
                  {"lo", 1, ip::make_address("127.0.0.1")},
                  {"lo", 1, ip::make_address("127.0.0.2")}};
  log::ScopedCapture logs;
  f.scan();
  ASSERT_EQ(f.map().channels.size(), 1u);
  const BondingChannel& c = f.map().channels.at(1);
  EXPECT_EQ(c.name, "lo");
  EXPECT_EQ(c.state, ChannelState::Initializing);
  EXPECT_EQ(c.socket->local_endpoint().address(), ip::make_address("127.0.0.1"));
  EXPECT_EQ(f.map().next_id, 2);
  EXPECT_TRUE(logs.contains("DEBUG quorvel_client_lib::tunnel::bonding::channel_manager: Could not bind to interface lo: "));
  EXPECT_TRUE(logs.contains("INFO quorvel_client_lib::tunnel::bonding::channel_manager: Bonding channel created with "
                            "interface pinning interface=lo ip=127.0.0.1 channel_id=1"));
  EXPECT_TRUE(logs.contains("Bonding: created channel 1 for interface lo (127.0.0.1)"));

  auto got = f.peer.drain({c.socket});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, c.socket->local_endpoint());
  EXPECT_EQ(got[0].first, build_control_frame(1, ChannelAnnounce{token(), {1, "lo", InterfaceType::Unknown}, BondingMode::Speed}));
  f.scan();
  EXPECT_EQ(f.map().channels.size(), 1u);
  EXPECT_TRUE(f.peer.drain({c.socket}).empty()) << "announced once";
  f.stop->set(true);
  f.io.poll();
}

TEST(ChannelManagerTest, AFailingBindIsRetriedAtEveryScan) {
  ManagerFixture f;
  f.interfaces = {{"eth9", 1, ip::make_address("192.0.2.1")}};
  log::ScopedCapture logs;
  f.scan();
  f.scan();
  EXPECT_TRUE(f.map().channels.empty());
  int lines = 0;
  for (const auto& line : logs.lines()) lines += line.find("Could not bind to interface eth9") != std::string::npos;
  EXPECT_EQ(lines, 2);
}

// A receive task on `socket` whose end the test can wait for.
struct ReceiveTask {
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);
  ReceiveTask(ManagerFixture& f, std::shared_ptr<ip::udp::socket> socket) {
    asio::co_spawn(f.io, channel_receive_task(std::move(socket), f.queue, f.stop),
                   [ended = ended](std::exception_ptr) { *ended = true; });
  }
};

TEST(ChannelManagerTest, ReceiveTaskForwardsWholeDatagramsAndOutlivesReceiveErrors) {
  ManagerFixture f;
  auto socket = f.peer.connected_socket();
  const auto channel_end = socket->local_endpoint();
  ReceiveTask task(f, socket);
  auto send = [&](std::vector<std::uint8_t> bytes) { f.peer.socket.send_to(asio::buffer(bytes), channel_end); };
  auto frame = [](std::uint16_t len, std::size_t total, std::uint32_t seq) {
    std::vector<std::uint8_t> b(total, 0x77);
    PacketHeader h;
    h.seq = seq;
    h.payload_len = len;
    (void)encode_header(h, b);
    return b;
  };
  // Every entry forwarded up to and including the one with `seq`, as
  // (seq, payload size), waiting for it as long as a loaded machine needs.
  auto forwarded_through = [&](std::uint32_t seq) {
    std::vector<std::pair<std::uint32_t, std::size_t>> got;
    EXPECT_TRUE(run_until(f.io, [&] {
      while (auto e = f.queue->try_pop()) got.emplace_back(e->header.seq, e->payload.size());
      return !got.empty() && got.back().first == seq;
    })) << "entry " << seq << " never forwarded";
    return got;
  };
  // An ICMP port unreachable: the channel sends to a port nobody listens on.
  {
    log::ScopedCapture logs;
    asio::ip::udp::socket gone(f.io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
    const auto dead = gone.local_endpoint();
    gone.close();
    auto probe = std::make_shared<ip::udp::socket>(f.io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
    probe->connect(dead);
    ReceiveTask probe_task(f, probe);
    std::uint8_t byte = 0;
    probe->send(asio::buffer(&byte, 1));
    ASSERT_TRUE(run_until(f.io, [&] { return logs.contains("Bonding channel receive error"); }))
        << "the task never met the error";
    // The error did not end that task: it still forwards once the port works.
    asio::ip::udp::socket back(f.io, dead);
    back.send_to(asio::buffer(frame(0, 16, 99)), probe->local_endpoint());
    EXPECT_EQ(forwarded_through(99), (std::vector<std::pair<std::uint32_t, std::size_t>>{{99, 0}}))
        << "a receive error must not end the channel's task";
    EXPECT_FALSE(*probe_task.ended);
  }
  send(frame(0, 16, 1));                        // forwarded, empty payload
  send(frame(10, 20, 2));                       // shorter than its payload_len: dropped
  send(frame(10, 40, 3));                       // forwarded with 10 bytes
  send({0xB0, 0x00, 0x00});                     // short: dropped
  auto bad = frame(0, 16, 4);
  bad[0] = 0xB1;
  send(bad);                                    // bad magic: dropped
  send(frame(0, 16, 5));                        // the last: whatever came before it is in by then
  EXPECT_EQ(forwarded_through(5), (std::vector<std::pair<std::uint32_t, std::size_t>>{{1, 0}, {3, 10}, {5, 0}}));
  f.stop->set(true);
  ASSERT_TRUE(run_until(f.io, [&] { return *task.ended; })) << "the stop ends the receive task";
  send(frame(0, 16, 6));
  f.io.restart();
  f.io.poll();
  EXPECT_FALSE(f.queue->try_pop()) << "no receive task is left after the stop";
}

}  // namespace
}  // namespace quorvel::bonding
