/*
 * Tests for AdblockStats and its helpers: the request counters, the ring of the last hundred
 * entries, the debug flag that lets allowed requests into the ring, the two-decimal block rate,
 * byte-limited truncation, RFC 3339 timestamps, and the JSON snapshot. Each case builds a fresh
 * AdblockStats and passes the fixed time kNoon, so the timestamps in the expected JSON are exact.
 * The last case drives record_blocked and record_request through an io_context while another
 * holder keeps the write lock.
 */
#include "adblock/stats.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "util/testing/run_sync.h"

namespace quorvel::adblock {
namespace {

using namespace std::chrono;
using std::chrono::system_clock;

const system_clock::time_point kNoon = system_clock::from_time_t(1740820502);  // 2025-03-01T09:15:02

// A fresh object has every counter at zero, the ring empty and debug logging off; an empty ring is
// written as [], not null.
TEST(AdblockStats, FirstSnapshotIsAllZero) {
  AdblockStats stats;
  EXPECT_EQ(json::write_compact(stats.snapshot()).value(),
            R"({"requests_total":0,"requests_blocked":0,"bytes_saved":0,"block_rate_percent":0.0,)"
            R"("recent_blocked":[],"debug_logging_enabled":false})");
}

TEST(AdblockStats, RingKeepsTheLastHundredBlocked) {
  AdblockStats stats;
  for (int i = 0; i < 101; ++i)
    stats.count_blocked("https://ads.example/" + std::to_string(i), "", "script", "||ads.example^", kNoon);
  // With 101 entries the oldest, number 0, is pushed out, so the ring holds 1 through 100.
  const auto recent = stats.recent_blocked();
  ASSERT_EQ(recent.size(), 100u);
  EXPECT_EQ(recent.front().url, "https://ads.example/1");
  EXPECT_EQ(recent.back().url, "https://ads.example/100");
  EXPECT_EQ(stats.requests_total(), 101u);
  EXPECT_EQ(stats.requests_blocked(), 101u);
  // The expected figure is 10,000 bytes for each blocked request: 101 × 10,000 = 1,010,000.
  EXPECT_EQ(stats.bytes_saved(), 1'010'000u);
  EXPECT_EQ(stats.block_rate_percent(), 100.0);
  // Keeps rolling in order well past one wrap.
  for (int i = 101; i < 350; ++i) stats.count_blocked("u" + std::to_string(i), "", "image", std::nullopt, kNoon);
  // 350 entries in all have now gone in, so only the last hundred, u250 through u349, remain.
  EXPECT_EQ(stats.recent_blocked().front().url, "u250");
  EXPECT_EQ(stats.recent_blocked().back().url, "u349");
}

// The counters see every request, but an allowed one is only stored in the ring while debug
// logging is on.
TEST(AdblockStats, AllowedRequestsEnterTheRingOnlyInDebugMode) {
  AdblockStats stats;
  stats.count_allowed("https://a.example/", "", "document", kNoon);
  EXPECT_EQ(stats.requests_total(), 1u);
  EXPECT_TRUE(stats.recent_blocked().empty());

  stats.set_debug_logging(true);
  stats.count_allowed("https://a.example/app.js", "https://a.example/", "script", kNoon);
  ASSERT_EQ(stats.recent_blocked().size(), 1u);
  // An allowed entry has no rule, so filter_rule is written as null, and the whole-second time
  // gets no fraction.
  EXPECT_EQ(json::write_compact(stats.snapshot()["recent_blocked"][0]).value(),
            R"({"url":"https://a.example/app.js","source_url":"https://a.example/","request_type":"script",)"
            R"("filter_rule":null,"timestamp":"2025-03-01T09:15:02+00:00"})");
  EXPECT_EQ(stats.requests_blocked(), 0u);
}

TEST(AdblockStats, DebugOffEmptiesTheRingAndResetKeepsTheFlag) {
  AdblockStats stats;
  stats.set_debug_logging(true);
  stats.count_blocked("https://ads.example/", "", "script", "||ads.example^", kNoon);
  stats.count_allowed("https://a.example/", "", "document", kNoon);
  // Turning debug logging off empties the ring but leaves the counters alone.
  stats.set_debug_logging(false);
  EXPECT_TRUE(stats.recent_blocked().empty());
  EXPECT_EQ(stats.requests_total(), 2u);  // counters untouched

  stats.set_debug_logging(true);
  stats.count_blocked("https://ads.example/", "", "script", std::nullopt, kNoon);
  // reset clears the counters and the ring but keeps the debug flag.
  stats.reset();
  EXPECT_EQ(stats.requests_total(), 0u);
  EXPECT_EQ(stats.requests_blocked(), 0u);
  EXPECT_EQ(stats.bytes_saved(), 0u);
  EXPECT_TRUE(stats.recent_blocked().empty());
  EXPECT_TRUE(stats.debug_logging_enabled());
  // After emptying, the ring fills from its start again.
  stats.count_blocked("x", "", "script", std::nullopt, kNoon);
  EXPECT_EQ(stats.recent_blocked().size(), 1u);
}

// The rate is blocked/total × 100, rounded to two decimals. For example 1/32 gives 3.125, which
// becomes 3.13, and 1/200000 gives 0.0005, which becomes 0.
TEST(AdblockStats, BlockRateRoundsHalvesAwayFromZero) {
  struct Case {
    int blocked, total;
    double rate;
  };
  const Case cases[] = {
      {1, 3, 33.33}, {2, 3, 66.67}, {1, 8, 12.5}, {1, 16, 6.25}, {1, 32, 3.13},  // 3.125 -> 3.13
      {1, 1600, 0.06},                                                          // 0.0625 -> 0.06
      {1, 400, 0.25}, {0, 5, 0.0},   {5, 5, 100.0}, {1, 200000, 0.0},  // 0.0005 -> 0
  };
  for (const auto& c : cases) {
    AdblockStats stats;
    for (int i = 0; i < c.blocked; ++i) stats.count_blocked("b", "", "image", std::nullopt, kNoon);
    for (int i = c.blocked; i < c.total; ++i) stats.count_allowed("a", "", "image", kNoon);
    EXPECT_DOUBLE_EQ(stats.block_rate_percent(), c.rate) << c.blocked << "/" << c.total;
  }
}

// The limit counts bytes, and a cut never splits a UTF-8 sequence; "..." is added only when
// something was cut.
TEST(TruncateForStats, CutsOnCharacterBoundaries) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string a200(200, 'a');
  const std::string e_acute = "\xC3\xA9";  // two bytes
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const Case cases[] = {
      {a200, a200},
      {"", ""},
      {std::string(250, 'a'), a200 + "..."},
      {std::string(198, 'a') + e_acute, std::string(198, 'a') + e_acute},          // 200 bytes: fits
      {std::string(199, 'a') + e_acute, std::string(199, 'a') + "..."},            // byte 200 inside the e
      {std::string(198, 'a') + euro + "b", std::string(198, 'a') + "..."},         // 200th byte inside the euro
      {std::string(197, 'a') + euro + "b", std::string(197, 'a') + euro + "..."},  // the euro ends at byte 200
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_for_stats(c.text, 200), c.expected) << c.text.size();
  // 200 kept bytes plus the three-byte "..." make 203, so the marker does not count against the
  // limit.
  EXPECT_EQ(truncate_for_stats(std::string(250, 'a'), 200).size(), 203u);
}

// The fraction comes in whole groups of three digits (milli, micro or nano), so 100ms prints .100,
// and it is left out entirely when the time is a whole second.
TEST(Rfc3339Timestamp, FractionHasTheFewestExactDigits) {
  struct Case {
    system_clock::duration offset;
    const char* expected;
  };
  const Case cases[] = {
      {0ns, "2025-03-01T09:15:02+00:00"},
      {123ms, "2025-03-01T09:15:02.123+00:00"},
      {100ms, "2025-03-01T09:15:02.100+00:00"},
      {123456us, "2025-03-01T09:15:02.123456+00:00"},
      {123456700ns, "2025-03-01T09:15:02.123456700+00:00"},
      {1ns, "2025-03-01T09:15:02.000000001+00:00"},
      {1us, "2025-03-01T09:15:02.000001+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_timestamp(kNoon + c.offset), c.expected);
  EXPECT_EQ(rfc3339_timestamp(system_clock::from_time_t(0)), "1970-01-01T00:00:00+00:00");
}

TEST(AdblockStats, EntriesAreValidJsonWhateverTheUrlBytes) {
  AdblockStats stats;
  stats.count_blocked("https://a.example/\xFF\xC3", "", "image", std::nullopt, kNoon);
  const auto text = json::write_compact(stats.snapshot());
  ASSERT_TRUE(text) << text.error().display();
  // \xFF and the lone lead byte \xC3 each become U+FFFD, the bytes EF BF BD, so the snapshot still
  // writes as valid JSON.
  EXPECT_NE(text->find("\"url\":\"https://a.example/\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos) << *text;
}

TEST(RecordTasks, CountWithoutBeingAwaited) {
  boost::asio::io_context io;
  auto stats = AdblockStats::create();
  {
    // Holding the write lock stands in for a snapshot in progress, which the queued tasks must
    // wait for.
    auto held = stats->try_write();  // a snapshot in progress
    ASSERT_TRUE(held);
    record_blocked(io.get_executor(), stats, "https://ads.example/a.js", "https://news.example/", "script",
                   "||ads.example^");
    record_request(io.get_executor(), stats, "https://news.example/", "", "document");
    // poll runs only the handlers that are ready and does not block, so both record calls have
    // returned although nothing has been counted yet.
    io.poll();  // the tasks wait for the lock; the caller did not
    EXPECT_EQ((*held)->requests_total(), 0u);
  }
  // Once the held lock is released at the end of the scope, restart lets the io_context run again
  // and the waiting tasks finish.
  io.restart();
  io.run();
  auto view = stats->try_read();
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)->requests_total(), 2u);
  EXPECT_EQ((*view)->requests_blocked(), 1u);
  // Debug is off, so only the blocked request enters the ring; the allowed one is just counted.
  ASSERT_EQ((*view)->recent_blocked().size(), 1u);
  EXPECT_EQ((*view)->recent_blocked()[0].filter_rule, "||ads.example^");
  EXPECT_EQ((*view)->recent_blocked()[0].source_url, "https://news.example/");
}

}  // namespace
}  // namespace quorvel::adblock
