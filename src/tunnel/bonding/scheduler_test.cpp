/*
 * Tests ChannelScheduler and channel_weight on hand-built channel tables. The cases cover one
 * traced deficit round robin step, the fallback for a channel that never earns its cost, the
 * long-run share for each mode, Quality's tie rule, empty results, and credit for a channel that
 * joins late.
 */
#include "tunnel/bonding/scheduler.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvel::bonding {
namespace {

struct Channels {
  std::map<std::uint16_t, BondingChannel> map;
  BondingChannel& add(std::uint16_t id, ChannelState state = ChannelState::Active) {
    // Constructs in place only when the id is new; a repeated id returns the existing channel with
    // its state overwritten.
    auto& c = map.try_emplace(id, "ch" + std::to_string(id), id, InterfaceType::Ethernet, nullptr, Instant{})
                  .first->second;
    c.state = state;
    return c;
  }
};

TEST(SchedulerTest, WeightedChoiceFollowsTheDeficitRoundRobin) {
  Channels t;
  t.add(1), t.add(2);  // A, B: weight 5000 each
  EXPECT_FLOAT_EQ(channel_weight(t.map.at(1)), 5000.0f);
  ChannelScheduler s;
  // As traced in pick_weighted: 2 reaches 5000, which is below 8000; 1 reaches 5000; then 2
  // reaches 10000 and pays 8000.
  auto chosen = s.select_channels(t.map, 1000, BondingMode::Speed);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0]->id, 2);
  EXPECT_FLOAT_EQ(s.credits().at(2), 2000.0f);
  EXPECT_FLOAT_EQ(s.credits().at(1), 5000.0f);
}

TEST(SchedulerTest, AChannelThatNeverEarnsTheCostIsStillTakenAfterTwoTurns) {
  Channels t;
  // Loss 1 makes the weight 0, so the credit never grows and the fallback after two rounds picks
  // the channel anyway.
  t.add(1).loss = 1.0f;
  ChannelScheduler s;
  EXPECT_EQ(s.select_channels(t.map, 1000, BondingMode::Speed).at(0)->id, 1);
  EXPECT_FLOAT_EQ(s.credits().at(1), 0.0f);
}

// Over many datagrams each mode spreads as it says.
TEST(SchedulerTest, DistributionPerMode) {
  Channels t;
  t.add(1).srtt_us = 0;       // weight 10000
  t.add(2);                   // 5000
  t.add(3).loss = 0.5f;       // 10000 * 0.5 / 1.2, and the lowest RTT
  t.map.at(3).srtt_us = 20000;
  // A Degraded channel is left out despite its large weight.
  t.add(4, ChannelState::Degraded).bandwidth = 1'000'000'000;
  t.add(5, ChannelState::Disabled);
  t.add(6, ChannelState::Failed);
  // Indexed by id; slot 0 is unused.
  const double w[] = {0, channel_weight(t.map.at(1)), channel_weight(t.map.at(2)), channel_weight(t.map.at(3))};
  // Weights below the cost of a 1400-byte datagram (11200 bits): each channel
  // carries bits in proportion to its weight.
  std::map<std::uint16_t, double> bits;
  ChannelScheduler speed;
  for (int i = 0; i < 30000; ++i) {
    auto chosen = speed.select_channels(t.map, 1400, BondingMode::Speed);
    ASSERT_EQ(chosen.size(), 1u);
    bits[chosen[0]->id] += 1400 * 8;
  }
  EXPECT_EQ(bits.count(4) + bits.count(5) + bits.count(6), 0u) << "only usable channels carry data";
  const double total = bits[1] + bits[2] + bits[3];
  // Each channel's share of the bits lies within one percentage point of its share of the total
  // weight.
  for (int id = 1; id <= 3; ++id) EXPECT_NEAR(bits[id] / total, w[id] / (w[1] + w[2] + w[3]), 0.01) << id;

  ChannelScheduler redundant;
  // Redundant returns every usable channel in map key order.
  auto all = redundant.select_channels(t.map, 1200, BondingMode::Redundant);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]->id, 1);
  EXPECT_EQ(all[2]->id, 3);

  ChannelScheduler quality;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(quality.select_channels(t.map, 199, BondingMode::Quality).at(0)->id, 1) << "srtt 0 is the lowest";
  // 200 bytes and more go through the weighted choice; every weight here
  // exceeds their cost, so each channel is taken at its turn.
  std::map<std::uint16_t, int> large;
  // 200 bytes cost 1600 bits, which is below the smallest weight of about 4167. Every step
  // therefore succeeds at once and the cursor rotates 1, 2, 3.
  for (int i = 0; i < 900; ++i) large[quality.select_channels(t.map, 200, BondingMode::Quality).at(0)->id]++;
  EXPECT_EQ(large, (std::map<std::uint16_t, int>{{1, 300}, {2, 300}, {3, 300}}));
}

TEST(SchedulerTest, QualityTieGoesToTheFirstAndNoUsableChannelGivesNothing) {
  Channels t;
  t.add(7).srtt_us = 30000;
  t.add(8).srtt_us = 30000;
  ChannelScheduler s;
  // The srtt values are equal, so Quality's strict comparison keeps 7, the first in map order.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(s.select_channels(t.map, 60, BondingMode::Quality).at(0)->id, 7);
  t.map.at(7).state = ChannelState::Failed;
  t.map.at(8).state = ChannelState::Disabled;
  for (auto mode : {BondingMode::Speed, BondingMode::Redundant, BondingMode::Quality}) {
    EXPECT_TRUE(s.select_channels(t.map, 60, mode).empty());
  }
}

TEST(SchedulerTest, ALateChannelJoinsWithCreditZero) {
  Channels t;
  t.add(1);
  ChannelScheduler s;
  // Only channel 1 exists during these calls, so no credit entry for 2 is created yet.
  for (int i = 0; i < 5; ++i) (void)s.select_channels(t.map, 100, BondingMode::Speed);
  EXPECT_EQ(s.credits().count(2), 0u);
  t.add(2);
  (void)s.select_channels(t.map, 100, BondingMode::Speed);
  // The first call that sees 2 as usable adds its credit entry.
  ASSERT_EQ(s.credits().count(2), 1u);
}

}  // namespace
}  // namespace quorvel::bonding
