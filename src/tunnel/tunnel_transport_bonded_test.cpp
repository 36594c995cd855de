/*
 * Tests the Bonded kind of TunnelTransport against a loopback peer. The fixture builds a bonded
 * connection aimed at the peer, adds a channel to the channel table when a test asks for one, and
 * pushes framed packets straight into the connection's queue as if a channel had received them.
 * The first test checks that the handshake send waits for a channel while a later send fails at
 * once. The second checks that out-of-order packets come out in sequence and that a control entry
 * yields no datagram.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tunnel/bonding/bonded_connection.h"
#include "tunnel/bonding/test_support.h"
#include "tunnel/tunnel_transport.h"
#include "util/testing/eventually.h"

namespace quorvel::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using bonding::testing::run;
using quorvel::testing::run_until;
using Bytes = std::vector<std::uint8_t>;

struct BondedKindFixture {
  asio::io_context io;
  bonding::testing::LoopbackPeer peer{io};
  bonding::BondedConnection bonded = bonding::make_bonded_connection({.aggregator = peer.endpoint()});
  TunnelTransport transport = TunnelTransport::bonded(io.get_executor(), bonded.transport);

  // Registers channel 1 under the table's write lock, backed by a socket connected to the peer, so
  // a send that is waiting finds a channel it can use.
  void add_channel() {
    (*bonded.table->try_write())
        ->channels.try_emplace(1, "eth0", 1, bonding::InterfaceType::Ethernet, peer.connected_socket(),
                               std::chrono::steady_clock::now());
  }
  // Injects a packet as if channel 1 had received it: seq sets its place in the reorder buffer,
  // and kFlagControl in flags marks a control message rather than data.
  void deliver(std::uint32_t seq, Bytes payload, std::uint8_t flags = 0) {
    bonding::PacketHeader h;
    h.seq = seq;
    h.flags = flags;
    h.channel_id = 1;
    h.payload_len = static_cast<std::uint16_t>(payload.size());
    ASSERT_TRUE(bonded.queue->try_push({h, std::move(payload)}));
  }
};

TEST(TunnelTransportBondedTest, TheFirstSendWaitsForAChannelAndLaterOnesDoNot) {
  BondedKindFixture f;
  EXPECT_EQ(f.transport.kind(), TunnelTransport::Kind::Bonded);
  std::optional<Status> first;
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> { first = co_await f.transport.send(Bytes(148, 1)); },
                 asio::detached);
  // Gives the send 100 ms; with no channel it must still be pending inside its 3 s first-channel
  // wait.
  f.io.run_for(100ms);
  EXPECT_FALSE(first.has_value()) << "the handshake waits while no channel exists";
  f.add_channel();
  ASSERT_TRUE(run_until(f.io, [&] { return first.has_value(); }));
  EXPECT_TRUE(*first);
  auto frames = f.peer.drain();
  ASSERT_EQ(frames.size(), 1u);
  // Exactly one frame reaches the peer, 16 bytes longer than the 148-byte payload.
  EXPECT_EQ(frames[0].first.size(), 16u + 148u);

  (*f.bonded.table->try_write())->channels.at(1).state = bonding::ChannelState::Failed;
  // The first-send wait is already used up, so with the only channel Failed this send fails
  // without waiting.
  Status later = run(f.io, f.transport.send(Bytes(100, 2)));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), "No active bonding channels available");
}

TEST(TunnelTransportBondedTest, ReceivesInOrderInBatchesAndSkipsControlEntries) {
  BondedKindFixture f;
  f.add_channel();
  // Seq 0 is a control message, and seq 2 arrives before seq 1: the reorder buffer must hold 2
  // until 1 comes, and the control entry must produce no datagram.
  f.deliver(0, bonding::encode_control_message(bonding::ChannelNotice{1}), bonding::kFlagControl);
  f.deliver(2, {0xC2, 0xC2});
  f.deliver(1, {0xC1});
  f.deliver(3, {0xC3, 0xC3, 0xC3});
  ASSERT_TRUE(run(f.io, f.transport.wait_readable()));
  std::vector<Bytes> storage(4, Bytes(2048));
  std::vector<DatagramSlot> buffers, datagrams(4);
  for (auto& b : storage) buffers.push_back({b.data(), b.size(), 0});
  auto count = f.transport.try_recv_batch(buffers, datagrams);
  ASSERT_TRUE(count);
  // Three data packets in seq order 1, 2, 3; the control entry is not counted.
  ASSERT_EQ(*count, 3u);
  EXPECT_EQ(datagrams[0].size, 1u);
  EXPECT_EQ(datagrams[0].data[0], 0xC1);
  EXPECT_EQ(datagrams[1].size, 2u);
  EXPECT_EQ(datagrams[2].size, 3u);
  EXPECT_EQ(*f.transport.try_recv_batch(buffers, datagrams), 0u) << "nothing left, nothing waited for";
}

}  // namespace
}  // namespace quorvel::tunnel
