/*
 * Checks that traffic_stats_to_json writes every key in a fixed order, with null for a record that
 * never connected and the full uint64 range intact. It also checks that format_utc_rfc3339 adds a
 * fraction of 3, 6 or 9 digits only when that fraction is not zero, including times at and before
 * the epoch.
 */
#include "tunnel/traffic_stats.h"

#include <gtest/gtest.h>

namespace quorvel::tunnel {
namespace {

using namespace std::chrono;

// Sums the two parts before converting, so seconds(-1) plus 250 ms is 750 ms before the epoch. The
// formatter then shows it as 23:59:59.250 on the previous day.
system_clock::time_point at(seconds since_epoch, nanoseconds extra = {}) {
  return system_clock::time_point(duration_cast<system_clock::duration>(since_epoch + extra));
}

TEST(TrafficStatsJson, KeysInOrderAndNullWhenNeverConnected) {
  EXPECT_EQ(traffic_stats_to_json(TrafficStats{}),
            R"({"bytes_tx":0,"bytes_rx":0,"duration_secs":0,"connected_since":null})");
  TrafficStats big{.bytes_tx = 18446744073709551615ull, .bytes_rx = 7, .duration_secs = 42,
                   .connected_since = at(seconds(1781501188))};
  EXPECT_EQ(traffic_stats_to_json(big),
            R"({"bytes_tx":18446744073709551615,"bytes_rx":7,"duration_secs":42,)"
            R"("connected_since":"2026-06-15T05:26:28Z"})");
}

TEST(TrafficStatsJson, FractionOnlyWhenNotZeroWithFewestExactDigits) {
  struct Case {
    nanoseconds extra;
    const char* text;
  };
  const Case cases[] = {
      {nanoseconds(0), "2026-06-15T05:26:28Z"},
      {milliseconds(5), "2026-06-15T05:26:28.005Z"},
      {microseconds(120), "2026-06-15T05:26:28.000120Z"},
      {nanoseconds(999999999), "2026-06-15T05:26:28.999999999Z"},
      {nanoseconds(500000000), "2026-06-15T05:26:28.500Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_utc_rfc3339(at(seconds(1781501188), c.extra)), c.text);
  }
  EXPECT_EQ(format_utc_rfc3339(at(seconds(0))), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_utc_rfc3339(at(seconds(-1), milliseconds(250))), "1969-12-31T23:59:59.250Z");
}

}  // namespace
}  // namespace quorvel::tunnel
