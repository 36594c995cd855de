/*
 * Drives LinkMonitor on a manual clock against a loopback peer that collects its probes, running
 * each coroutine to completion on one io_context. The fixture adds channels straight into the
 * table and moves time 500 ms after each cycle. It answers probes with Pongs stamped at the
 * current probe time minus a chosen round trip, so handle_pong measures exactly that round trip.
 */
#include "tunnel/bonding/link_monitor.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "tunnel/bonding/test_support.h"
#include "tunnel/bonding/wire_format.h"
#include "util/log.h"

namespace quorvel::bonding {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::run;

struct MonitorFixture {
  asio::io_context io;
  testing::LoopbackPeer peer{io};
  // The wall clock starts on a whole even second of the 32-bit probe time.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(
      Clock::Steady::time_point{} + std::chrono::hours(24), Clock::System::time_point{} + std::chrono::seconds(4000));
  std::shared_ptr<ChannelTable> table = std::make_shared<ChannelTable>(peer.endpoint());
  SharedReorderBuffer reorder = std::make_shared<AsyncMutex<ReorderBuffer>>(10);
  LinkMonitor monitor{table, reorder, clock};

  BondingChannel& add(std::uint16_t id, const char* name, ChannelState state = ChannelState::Initializing) {
    auto w = table->try_write();
    // try_emplace leaves an existing id untouched. The clock's current time is the channel's
    // starting point, and the bandwidth test measures its first half second from it.
    auto& c = (*w)->channels.try_emplace(id, name, id, InterfaceType::Ethernet, peer.connected_socket(), clock->now())
                  .first->second;
    c.state = state;
    return c;
  }
  BondingChannel& channel(std::uint16_t id) { return (*table->try_write())->channels.at(id); }
  void cycle() {
    run(io, monitor.run_cycle());
    clock->advance(500ms);
  }
  void pong(std::uint16_t id, std::uint32_t rtt_us) {
    run(io, monitor.handle_pong(id, probe_time_us(*clock) - rtt_us));
  }
  // Answers every probe waiting at the peer with a Pong of `rtt_us`;
  // returns the ids that were probed.
  std::vector<std::uint16_t> answer_probes(std::uint32_t rtt_us, bool answer = true) {
    std::vector<std::uint16_t> probed;
    for (auto& [bytes, from] : peer.drain()) {
      auto header = decode_header(bytes);
      if (!header || !(header->flags & kFlagControl)) continue;
      probed.push_back(header->channel_id);
      if (answer) pong(header->channel_id, rtt_us);
    }
    return probed;
  }
  std::uint64_t reorder_timeout() { return (*reorder->try_lock())->timeout_ms; }
};

TEST(LinkMonitorTest, FirstPongMakesANewChannelActiveSmoothedAgainst100ms) {
  MonitorFixture f;
  f.add(1, "eth0");
  log::ScopedCapture logs;
  f.pong(1, 20000);
  const auto& c = f.channel(1);
  EXPECT_EQ(c.state, ChannelState::Active);
  EXPECT_EQ(c.rttvar_us, 20000u);
  // These numbers show a new channel starting at srtt 100000 and rttvar 0: (20000 + 7·100000)/8 =
  // 90000 and (80000 + 3·0)/4 = 20000.
  EXPECT_EQ(c.srtt_us, 90000u);
  EXPECT_EQ(c.consecutive_replies, 1u);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(LinkMonitorTest, SilenceMarksDegradedInTheThirdCycleAndFailedInTheSixth) {
  MonitorFixture f;
  f.add(1, "eth0");
  f.pong(1, 20000);
  log::ScopedCapture logs;
  // The first cycle after the Pong only marks its own probe outstanding. Each later cycle is a
  // loss, with loss = 0.8·loss + 0.2, giving Degraded at the second loss and Failed at the fifth.
  const float losses[] = {0.0f, 0.2f, 0.36f, 0.488f, 0.5904f, 0.67232f};
  const ChannelState states[] = {ChannelState::Active,   ChannelState::Active,   ChannelState::Degraded,
                                 ChannelState::Degraded, ChannelState::Degraded, ChannelState::Failed};
  for (int i = 0; i < 6; ++i) {
    f.cycle();
    SCOPED_TRACE("cycle " + std::to_string(i + 1));
    EXPECT_EQ(f.channel(1).state, states[i]);
    EXPECT_NEAR(f.channel(1).loss, losses[i], 1e-5);
  }
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("WARN quorvel_client_lib::tunnel::bonding::link_monitor: Bonding: Channel 1 (eth0) marked DEGRADED"),
            std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("Bonding: Channel 1 (eth0) marked FAILED"), std::string::npos) << lines[1];
  // The sixth cycle runs at 4002.5 s, an even second, so the channel it has just marked Failed is
  // still probed.
  EXPECT_EQ(f.answer_probes(0, false).size(), 6u) << "Active and Degraded channels are probed every cycle";
}

// With the aggregator answering every probe again, a Failed channel is
// probed only in even seconds and comes back with three Pongs in a row.
TEST(LinkMonitorTest, AFailedChannelIsProbedInEvenSecondsAndRecoversWhenAnswered) {
  MonitorFixture f;
  f.add(1, "wlan0", ChannelState::Failed).unanswered = 9;
  log::ScopedCapture logs;
  std::vector<bool> probed_in_odd;
  // Probes go out at 4000.0, 4002.0 and 4004.0 s, and the odd-second cycles skip the channel. The
  // 4002.5 cycle only raises unanswered to 1, so no loss breaks the run of replies, and the third
  // Pong, in the ninth iteration, brings the channel back.
  for (int i = 0; i < 12 && f.channel(1).state == ChannelState::Failed; ++i) {
    const bool odd = (probe_time_us(*f.clock) / 1000000u) % 2 == 1;
    run(f.io, f.monitor.run_cycle());
    if (!f.answer_probes(30000).empty()) probed_in_odd.push_back(odd);
    f.clock->advance(500ms);
  }
  EXPECT_EQ(f.channel(1).state, ChannelState::Active);
  for (bool odd : probed_in_odd) EXPECT_FALSE(odd);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("INFO quorvel_client_lib::tunnel::bonding::link_monitor: Bonding: Channel 1 (wlan0) RECOVERED to Active"),
            std::string::npos);
}

TEST(LinkMonitorTest, DegradedNeedsThreeRepliesAndDisabledNeverMoves) {
  MonitorFixture f;
  f.add(1, "eth0", ChannelState::Degraded);
  f.add(2, "eth1", ChannelState::Disabled);
  f.pong(1, 10000), f.pong(1, 10000);
  EXPECT_EQ(f.channel(1).state, ChannelState::Degraded);
  f.pong(1, 10000);
  EXPECT_EQ(f.channel(1).state, ChannelState::Active);
  // Channel 2 is probed every cycle, so eight silent cycles give seven losses and a loss of 1 −
  // 0.8^7 ≈ 0.79.
  for (int i = 0; i < 8; ++i) f.cycle();
  EXPECT_EQ(f.channel(2).state, ChannelState::Disabled);
  EXPECT_GT(f.channel(2).loss, 0.5f) << "a Disabled channel is still measured";
  for (int i = 0; i < 4; ++i) f.pong(2, 10000);
  EXPECT_EQ(f.channel(2).state, ChannelState::Disabled);
}

TEST(LinkMonitorTest, ReorderTimeoutFollowsTheSpreadOfActiveChannels) {
  MonitorFixture f;
  f.add(1, "eth0", ChannelState::Active).srtt_us = 20000;
  // Pongs of 20000 µs keep channel 1 at srtt 20000, so only channel 2 moves the spread: (80000 −
  // 20000)/2000 + 5 = 35, then (210000 − 20000)/2000 = 95 hits the cap and 95 + 5 = 100.
  f.pong(1, 20000);
  EXPECT_EQ(f.reorder_timeout(), 10u) << "one Active channel leaves it alone";
  f.add(2, "eth1", ChannelState::Active).srtt_us = 80000;
  f.pong(1, 20000);
  EXPECT_EQ(f.reorder_timeout(), 35u);
  f.channel(2).srtt_us = 210000;
  f.pong(1, 20000);
  EXPECT_EQ(f.reorder_timeout(), 100u);
}

TEST(LinkMonitorTest, APongFromAClockThatWentBackIsNotARoundTripOfZero) {
  MonitorFixture f;
  f.add(1, "eth0");
  run(f.io, f.monitor.handle_pong(1, probe_time_us(*f.clock) + 5000));
  EXPECT_EQ(f.channel(1).srtt_us, 100000u) << "the sample is dropped";
  EXPECT_EQ(f.channel(1).state, ChannelState::Active) << "the reply itself still counts";
  // Across the 32-bit wrap of the stamp the round trip is still measured.
  f.clock->advance(std::chrono::microseconds(0x100000000ull - probe_time_us(*f.clock) + 100));
  // After the move the probe time is 100, and the stamp lies 7901 µs before the wrap. The round
  // trip is therefore 8001 µs, and (8001 + 7·100000)/8 truncates to the same 88500 as the expected
  // value.
  run(f.io, f.monitor.handle_pong(1, 0xFFFFFFFFu - 7900));
  EXPECT_EQ(f.channel(1).srtt_us, (8000u + 7 * 100000u) / 8);
}

TEST(LinkMonitorTest, BandwidthIsSampledEveryHalfSecondOrMore) {
  MonitorFixture f;
  auto& c = f.add(1, "eth0", ChannelState::Active);
  c.bytes_sent = 62500;
  f.clock->advance(500ms);
  run(f.io, f.monitor.run_cycle());
  EXPECT_EQ(f.channel(1).bandwidth, 1000000u);
  f.channel(1).bytes_sent = 1000;
  f.clock->advance(400ms);
  run(f.io, f.monitor.run_cycle());
  EXPECT_EQ(f.channel(1).bandwidth, 1000000u) << "under 0.5 s: no sample";
  f.clock->advance(600ms);
  run(f.io, f.monitor.run_cycle());
  // The 400 ms cycle left both the counter and the sample time alone, so this sample covers 1000
  // bytes over 1.0 s, which is 8000 bit/s.
  EXPECT_EQ(f.channel(1).bandwidth, 8000u);
  f.clock->advance(500ms);
  run(f.io, f.monitor.run_cycle());
  EXPECT_EQ(f.channel(1).bandwidth, 0u);
}

TEST(LinkMonitorTest, RunsACycleEveryHalfSecondUntilStopped) {
  MonitorFixture f;
  f.add(1, "eth0");
  auto stop = std::make_shared<Watch<bool>>(false);
  // A no-op deleter lets the loop share the fixture's monitor without owning it.
  auto monitor = std::shared_ptr<LinkMonitor>(&f.monitor, [](LinkMonitor*) {});
  bool ended = false;
  asio::co_spawn(f.io, run_link_monitor(monitor, stop), [&](std::exception_ptr) { ended = true; });
  f.io.poll();
  EXPECT_EQ(f.answer_probes(0, false).size(), 1u);
  f.clock->advance(500ms);
  f.io.poll();
  // Moving the manual clock 500 ms ends the pause, so this poll runs the second cycle.
  // answer_probes had already drained the first probe.
  EXPECT_EQ(f.answer_probes(0, false).size(), 1u);
  stop->set(true);
  f.io.poll();
  // Setting the watch ends the pending pause through the stop branch, so the coroutine returns
  // without another cycle.
  EXPECT_TRUE(ended);
  f.clock->advance(2s);
  f.io.poll();
  EXPECT_TRUE(f.answer_probes(0, false).empty()) << "no probe after the stop";
}

}  // namespace
}  // namespace quorvel::bonding
