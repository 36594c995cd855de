/*
 * Tests ReorderBuffer through a Fixture that pairs it with a ManualClock, so time moves only when
 * a test advances it. Each payload encodes its own sequence number, so the results of insert and
 * flush_expired compare as plain lists of numbers. The cases cover in-order delivery, held gaps
 * released by timeout, a full buffer, the wrap past 2^32, far jumps by a spoofed or a real sender,
 * and a randomized run checked against an in-order model.
 */
#include "tunnel/bonding/reorder_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace quorvel::bonding {
namespace {

using namespace std::chrono_literals;
using Payload = ReorderBuffer::Payload;

// Payloads carry their own sequence number, so outputs read as numbers.
Payload p(std::uint32_t seq) {
  // Big-endian: seq 0x01020304 becomes the bytes 1, 2, 3, 4.
  return {static_cast<std::uint8_t>(seq >> 24), static_cast<std::uint8_t>(seq >> 16),
          static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
}
std::vector<std::uint32_t> numbers(const std::vector<Payload>& out) {
  std::vector<std::uint32_t> n;
  // Reverses p(): the bytes 1, 2, 3, 4 read back as 0x01020304. b[0] is widened to 32 bits first,
  // so its shift by 24 stays unsigned.
  for (const auto& b : out) n.push_back(std::uint32_t{b[0]} << 24 | b[1] << 16 | b[2] << 8 | b[3]);
  return n;
}
using Seqs = std::vector<std::uint32_t>;

struct Fixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // The timings in every test treat this 10 as the 10 ms timeout, as the failure messages state.
  ReorderBuffer buffer{10, clock};
  Seqs put(std::uint32_t seq) { return numbers(buffer.insert(seq, p(seq))); }
  Seqs flush() { return numbers(buffer.flush_expired()); }
};

// Moves the buffer's expected number to `target` the way a sender's jump
// does: eight consecutive numbers far from the expected one.
void jump_to(Fixture& f, std::uint32_t target) {
  // Unsigned arithmetic lets the start wrap: target 0 begins at 0xFFFFFFF8. The loop therefore
  // stops on equality rather than on <.
  for (std::uint32_t s = target - 8; s != target; ++s) f.put(s);
  ASSERT_EQ(f.buffer.next_expected(), target);
}

TEST(ReorderBufferTest, InOrderReversedAndDuplicates) {
  Fixture f;
  EXPECT_EQ(f.put(0), Seqs{0});
  EXPECT_EQ(f.buffer.next_expected(), 1u);
  EXPECT_EQ(f.put(3), Seqs{});
  EXPECT_EQ(f.put(2), Seqs{});
  EXPECT_EQ(f.put(3), Seqs{}) << "copy of a held packet";
  // 1 fills the gap, so the held 2 and 3 follow it in the same call.
  EXPECT_EQ(f.put(1), (Seqs{1, 2, 3}));
  EXPECT_EQ(f.put(2), Seqs{}) << "copy of a delivered packet";
  EXPECT_EQ(f.buffer.pending(), 0u);
}

TEST(ReorderBufferTest, GapIsReleasedOnlyAfterTheTimeoutOfTheLowestHeldPacket) {
  Fixture f;
  f.put(0), f.put(1), f.put(2);
  EXPECT_EQ(f.put(5), Seqs{});  // 3 and 4 missing
  f.clock->advance(6ms);
  EXPECT_EQ(f.put(6), Seqs{});
  EXPECT_EQ(f.put(9), Seqs{});
  f.clock->advance(3ms);
  EXPECT_EQ(f.flush(), Seqs{}) << "9 ms is short of the 10 ms timeout";
  f.clock->advance(1ms);
  EXPECT_EQ(f.flush(), (Seqs{5, 6})) << "5 has waited 10 ms; 6 follows it whatever its age";
  EXPECT_EQ(f.buffer.next_expected(), 7u);
  EXPECT_EQ(f.flush(), Seqs{}) << "9 is younger than the timeout";
  EXPECT_EQ(f.put(4), Seqs{}) << "too late now";
  f.clock->advance(10ms);
  EXPECT_EQ(f.flush(), Seqs{9});
}

TEST(ReorderBufferTest, AFullBufferReleasesEverythingAndGivesTheGapUp) {
  Fixture f;
  // Expected stays 0 while 1 to 511 are held, and the 512th held packet fills the buffer.
  for (std::uint32_t s = 1; s <= 511; ++s) ASSERT_EQ(f.put(s), Seqs{});
  Seqs all = f.put(512);
  ASSERT_EQ(all.size(), 512u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(f.buffer.next_expected(), 513u);
  EXPECT_EQ(f.put(0), Seqs{});
}

TEST(ReorderBufferTest, NumbersWrapAfterTwoToThe32) {
  Fixture f;
  // Reaching 0xFFFFFFF8 goes by way of 0x80000000, so each batch of eight that jump_to feeds lies
  // far from the expected number of that moment.
  jump_to(f, 0x80000000u);
  jump_to(f, 0xFFFFFFF8u);
  EXPECT_EQ(f.put(0xFFFFFFFAu), Seqs{});
  // 1 lies just past the wrap, so it is held as ahead of 0xFFFFFFF8 and not dropped as old.
  EXPECT_EQ(f.put(1), Seqs{});
  EXPECT_EQ(f.put(0xFFFFFFF8u), Seqs{0xFFFFFFF8u});
  EXPECT_EQ(f.put(0xFFFFFFF9u), (Seqs{0xFFFFFFF9u, 0xFFFFFFFAu}));
  for (std::uint32_t s = 0xFFFFFFFBu; s != 0; ++s) f.put(s);
  EXPECT_EQ(f.put(0), (Seqs{0, 1}));
  EXPECT_EQ(f.put(0xFFFFFFFFu), Seqs{}) << "before the wrap means late";
  f.put(5);
  f.clock->advance(10ms);
  EXPECT_EQ(f.flush(), Seqs{5}) << "the held packet after the wrap is the lowest";
}

TEST(ReorderBufferTest, ASpoofedJumpCannotBlackholeTheStream) {
  Fixture f;
  f.put(0), f.put(1);
  // These are two lone far numbers, not the eight consecutive ones a real jump needs, as the next
  // test shows.
  EXPECT_EQ(f.put(4000000000u), Seqs{});
  EXPECT_EQ(f.put(0x7FFFFFFFu), Seqs{});
  f.clock->advance(50ms);
  EXPECT_EQ(f.flush(), Seqs{}) << "a far number is never held as the next one";
  EXPECT_EQ(f.put(2), Seqs{2});
  EXPECT_EQ(f.put(3), Seqs{3});
}

TEST(ReorderBufferTest, ASenderThatReallyJumpedIsFollowedAfterEightPackets) {
  Fixture f;
  f.put(0), f.put(1);
  f.put(3);  // held
  Seqs out;
  // Only the eighth of these consecutive far numbers comes out. The held 3 is released first, then
  // 1000007, and the first seven are never delivered.
  for (std::uint32_t s = 1000000; s < 1000008; ++s) {
    Seqs got = f.put(s);
    out.insert(out.end(), got.begin(), got.end());
  }
  EXPECT_EQ(out, (Seqs{3, 1000007})) << "what was held goes first, then the stream from the jump";
  EXPECT_EQ(f.put(1000008), Seqs{1000008});
}

// Any arrival order with copies, against a model: every number once, in
// order; nothing is lost when every packet arrives within the timeout.
TEST(ReorderBufferTest, ShuffledCopiesAcrossTheWrapMatchTheModel) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    Fixture f;
    // 600 numbers from here cross the wrap after the first 256 and end at 0x157.
    const std::uint32_t start = 0xFFFFFF00u;
    jump_to(f, 0x80000000u);
    jump_to(f, start);
    Seqs arrivals;
    for (std::uint32_t i = 0; i < 600; ++i) {
      arrivals.push_back(start + i);
      if (rng() % 4 == 0) arrivals.push_back(start + i);
    }
    // Displace each packet by at most 20 places.
    for (std::size_t i = 0; i + 1 < arrivals.size(); ++i) {
      // Swaps with a position up to 19 places ahead, clamped to the last index.
      std::swap(arrivals[i], arrivals[std::min(arrivals.size() - 1, i + rng() % 20)]);
    }
    Seqs delivered;
    for (std::uint32_t s : arrivals) {
      Seqs got = f.put(s);
      delivered.insert(delivered.end(), got.begin(), got.end());
    }
    // No time passed during the arrivals, so every packet still held has now waited exactly the 10
    // ms timeout, and this flush releases all of them.
    f.clock->advance(10ms);
    Seqs rest = f.flush();
    delivered.insert(delivered.end(), rest.begin(), rest.end());
    Seqs model;
    for (std::uint32_t i = 0; i < 600; ++i) model.push_back(start + i);
    ASSERT_EQ(delivered, model) << "round " << round;
  }
}

TEST(ReorderBufferTest, ForgetsOldNumbersButStillDropsLateOnes) {
  Fixture f;
  // All 5000 arrive in order and are delivered, so expected reaches 5000 and 10 lies far behind
  // it.
  for (std::uint32_t s = 0; s < 5000; ++s) f.put(s);
  EXPECT_EQ(f.put(10), Seqs{});
  EXPECT_EQ(f.put(5000), Seqs{5000});
}

}  // namespace
}  // namespace quorvel::bonding
