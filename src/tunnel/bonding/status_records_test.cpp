/*
 * Checks the status row and its compact JSON for a new channel, the truncation in the unit
 * conversions, the enabled flag against each state, and exact parsing of bonding modes.
 */
#include "tunnel/bonding/status_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tunnel/bonding/channel_table.h"

namespace quorvel::bonding {
namespace {

TEST(StatusRecordsTest, NewChannelAndItsJsonKeyOrder) {
  BondingChannel c("eth0", 1, InterfaceType::Ethernet, nullptr, {});
  // A new channel is Initializing, with rtt 100 ms and loss 0, which float_number writes as 0.0.
  EXPECT_EQ(json::write_compact(to_json(channel_status(c))).value(),
            R"({"id":1,"name":"eth0","interface_type":"Ethernet","state":"Initializing","rtt_ms":100,)"
            R"("throughput_kbps":0,"loss_pct":0.0,"enabled":true})");
  EXPECT_EQ(json::write_compact(to_json(NetworkInterface{"Wi-Fi", "WiFi", "192.0.2.7"})).value(),
            R"({"name":"Wi-Fi","interface_type":"WiFi","ip":"192.0.2.7"})");
}

TEST(StatusRecordsTest, RoundingAndEnabled) {
  BondingChannel c("wwan0", 4, InterfaceType::Cellular, nullptr, {});
  c.srtt_us = 99999;
  c.bandwidth = 999;
  c.loss = 0.36f;
  c.state = ChannelState::Disabled;
  ChannelStatus s = channel_status(c);
  EXPECT_EQ(s.rtt_ms, 99u);
  // 999 / 1000 truncates to 0.
  EXPECT_EQ(s.throughput_kbps, 0u);
  EXPECT_NEAR(s.loss_pct, 36.0f, 1e-4);
  EXPECT_FALSE(s.enabled);
  c.state = ChannelState::Failed;
  EXPECT_TRUE(channel_status(c).enabled) << "enabled reflects only the user's switch";
  EXPECT_EQ(channel_status(c).state, "Failed");
}

TEST(StatusRecordsTest, ModeTextsAreExact) {
  EXPECT_EQ(parse_bonding_mode("Redundant"), BondingMode::Redundant);
  // Matching is case-sensitive, so the lowercase text fails.
  EXPECT_EQ(parse_bonding_mode("speed"), std::nullopt);
  EXPECT_EQ(parse_bonding_mode("None"), std::nullopt);
}

}  // namespace
}  // namespace quorvel::bonding
