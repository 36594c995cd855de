/*
 * Tests BondedTransport against a loopback peer and a manual clock. The cases cover redundant
 * sending across channel states, send errors and sequence numbering, in-order receive with Pongs
 * passed to the link monitor, the timeout release of a held gap, and the end of receive on a
 * closed queue. The fixture's table, monitor, reorder buffer and queue are the objects the
 * transport itself holds. A test can therefore add channels, push entries straight into the queue
 * and read channel state back, while `run` drives each send or receive to completion on the
 * fixture's io_context.
 */
#include "tunnel/bonding/bonded_transport.h"

#include <gtest/gtest.h>

#include "tunnel/bonding/test_support.h"

namespace quorvel::bonding {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::run;
using Bytes = std::vector<std::uint8_t>;

struct TransportFixture {
  asio::io_context io;
  testing::LoopbackPeer peer{io};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ChannelTable> table = std::make_shared<ChannelTable>(peer.endpoint());
  // Shares the manual clock with the monitor, so advancing it ages the entries this buffer holds.
  SharedReorderBuffer reorder = std::make_shared<AsyncMutex<ReorderBuffer>>(10, clock);
  std::shared_ptr<LinkMonitor> monitor = std::make_shared<LinkMonitor>(table, reorder, clock);
  std::shared_ptr<BondedQueue> queue = std::make_shared<BondedQueue>(kBondedQueueCapacity);
  BondedTransport transport{{BondingMode::Redundant, {}, table, monitor, reorder, queue}};

  // Takes the write lock with try_write and dereferences it unchecked, so the lock must be free;
  // try_emplace leaves an existing id untouched, and the state is set afterwards either way.
  BondingChannel& add(std::uint16_t id, ChannelState state = ChannelState::Active) {
    auto& c = (*table->try_write())
                  ->channels.try_emplace(id, "eth" + std::to_string(id), id, InterfaceType::Ethernet,
                                         peer.connected_socket(), clock->now())
                  .first->second;
    c.state = state;
    return c;
  }
  IoResult<Sent> send(std::size_t size) { return run(io, transport.send(Bytes(size, 0x5C))); }
  IoResult<std::size_t> recv(Bytes& buffer) { return run(io, transport.recv(buffer)); }
  // Pushes a decoded entry straight into the bonded queue, as a channel's receive task would, with
  // payload_len taken from the payload; a full or closed queue fails the test.
  void deliver(std::uint32_t seq, Bytes payload, std::uint8_t flags = 0, std::uint16_t channel = 1) {
    PacketHeader h;
    h.channel_id = channel;
    h.seq = seq;
    h.flags = flags;
    h.payload_len = static_cast<std::uint16_t>(payload.size());
    ASSERT_TRUE(queue->try_push(ChannelDatagram{h, std::move(payload)}));
  }
};

TEST(BondedTransportTest, RedundantSendsOneCopyPerUsableChannelWithTheSameNumber) {
  TransportFixture f;
  // Initializing still counts as usable here, so channels 1, 2 and 3 get copies and only the
  // Failed channel 4 gets none.
  f.add(1), f.add(2), f.add(3, ChannelState::Initializing), f.add(4, ChannelState::Failed);
  ASSERT_TRUE(f.send(100));
  ASSERT_TRUE(f.send(1500));
  auto frames = f.peer.drain();
  ASSERT_EQ(frames.size(), 6u);
  const std::uint8_t flags[] = {0, kFlagDuplicate, kFlagDuplicate};
  // Three copies per datagram: frame 4, for example, has seq 4/3 = 1, channel 4%3+1 = 2 and the
  // duplicate flag, and its size is the 16-byte header plus payload_len.
  for (std::size_t i = 0; i < 6; ++i) {
    auto h = decode_header(frames[i].first).value();
    EXPECT_EQ(h.seq, i / 3);
    EXPECT_EQ(h.channel_id, i % 3 + 1);
    EXPECT_EQ(h.flags, flags[i % 3]);
    EXPECT_EQ(frames[i].first.size(), 16 + h.payload_len);
  }
  auto w = f.table->try_write();
  // Channel 2 counted both frames with headers: (16 + 100) + (16 + 1500).
  EXPECT_EQ((*w)->channels.at(2).bytes_sent.load(), 116u + 1516u);
  EXPECT_EQ((*w)->channels.at(4).bytes_sent.load(), 0u);
}

// The Degraded-only table refuses the first send but still numbers it. 1501 bytes plus the header
// exceeds kFixedFrame, and 65536 exceeds the 16-bit length.
TEST(BondedTransportTest, SendFailuresAndLargeDatagrams) {
  TransportFixture f;
  f.add(1, ChannelState::Degraded);
  auto none = f.send(100);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), (IoError{IoErrorKind::NotConnected, "No active bonding channels available"}));
  EXPECT_EQ(f.transport.next_seq(), 1u) << "the number is used up";

  (*f.table->try_write())->channels.at(1).state = ChannelState::Active;
  f.transport.set_mode(BondingMode::Speed);
  ASSERT_TRUE(f.send(1501));  // a heap frame, same form
  auto too_big = f.send(65536);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(f.transport.next_seq(), 2u) << "a refused datagram takes no number";
  auto frames = f.peer.drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(decode_header(frames[0].first)->payload_len, 1501);
  EXPECT_EQ(decode_header(frames[0].first)->seq, 1u);
  EXPECT_EQ(frames[0].first.size(), 1517u);
}

TEST(BondedTransportTest, ReceiveOrdersDataAndPassesPongsToTheMonitor) {
  TransportFixture f;
  f.add(1, ChannelState::Initializing);
  Bytes buffer(2048);
  // The header's channel id counts, not the one inside the Pong.
  f.deliver(0, encode_control_message(Pong{7, 0, probe_time_us(*f.clock) - 20000}), kFlagControl, 1);
  EXPECT_EQ(f.recv(buffer).value(), 0u) << "a control entry alone yields nothing";
  // The Pong is handled in a spawned task, which only runs when the context is polled again.
  f.io.restart(), f.io.poll();  // the Pong task
  EXPECT_EQ((*f.table->try_write())->channels.at(1).state, ChannelState::Active);
  EXPECT_EQ((*f.table->try_write())->channels.at(1).srtt_us, 90000u);

  f.deliver(0, {0xA0});
  EXPECT_EQ(f.recv(buffer).value(), 1u) << "the next expected number goes out at once";
  EXPECT_EQ(buffer[0], 0xA0);

  // 2 is held; then 1 releases 1 and 2 together: the first now, the second
  // on the next call from the ready queue, before the newer 3 is looked at.
  f.deliver(2, {0xA2});
  EXPECT_EQ(f.recv(buffer).value(), 0u);
  f.deliver(1, {0xA1, 0xA1});
  f.deliver(3, {0xA3, 0xA3, 0xA3});
  EXPECT_EQ(f.recv(buffer).value(), 2u);
  EXPECT_EQ(buffer[0], 0xA1);
  EXPECT_EQ(f.recv(buffer).value(), 1u);
  EXPECT_EQ(buffer[0], 0xA2);
  EXPECT_EQ(f.recv(buffer).value(), 3u);

  Bytes small(1);
  // Three payload bytes into a one-byte buffer: refused, not cut short.
  f.deliver(4, {1, 2, 3});
  auto error = f.recv(small);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), (IoError{IoErrorKind::InvalidData, "Buffer too small for payload"}));
}

TEST(BondedTransportTest, AHeldGapIsReleasedByTheTimeoutWithoutTraffic) {
  TransportFixture f;
  Bytes buffer(64);
  // Seq 0 never arrives, so 1 waits as a gap until the clock moves past the buffer's timeout.
  f.deliver(1, {0xB1});
  EXPECT_EQ(f.recv(buffer).value(), 0u);
  // No traffic: the receive waits about 2 ms, then flushes what has expired.
  f.clock->advance(10ms);
  EXPECT_EQ(f.recv(buffer).value(), 1u);
  EXPECT_EQ(buffer[0], 0xB1);
}

TEST(BondedTransportTest, AClosedQueueEndsTheReceive) {
  TransportFixture f;
  Bytes buffer(64);
  // Closed with nothing queued or held, the receive ends with an error instead of returning 0.
  f.queue->close();
  auto r = f.recv(buffer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (IoError{IoErrorKind::ConnectionAborted, "Channel closed"}));
}

}  // namespace
}  // namespace quorvel::bonding
