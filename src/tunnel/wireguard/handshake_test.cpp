/*
 * Checks the TAI64N encoding. Fixed wall times must give exact bytes, and later times must compare
 * greater bytewise, which the handshake's memcmp checks on timestamps depend on.
 */
#include "tunnel/wireguard/handshake.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::wireguard {
namespace {

TEST(Tai64n, BigEndianLabelAndNanoseconds) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  struct Case {
    std::chrono::system_clock::duration since_epoch;
    std::vector<std::uint8_t> expected;
  };
  // 1 s plus 0.5 s gives label byte 0x0a + 1 = 0x0b and nanoseconds 500,000,000 = 1d cd 65 00.
  // Seconds 0x01020304 add 0x0a to the low byte 0x04, giving 0x0e.
  const std::vector<Case> cases = {
      {seconds(0), {0x40, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0}},
      {seconds(1) + std::chrono::duration_cast<std::chrono::system_clock::duration>(nanoseconds(500'000'000)),
       {0x40, 0, 0, 0, 0, 0, 0, 0x0b, 0x1d, 0xcd, 0x65, 0x00}},
      {seconds(0x01020304), {0x40, 0, 0, 0, 0x01, 0x02, 0x03, 0x0e, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Tai64n t = tai64n(std::chrono::system_clock::time_point(c.since_epoch));
    EXPECT_EQ(std::vector<std::uint8_t>(t.begin(), t.end()), c.expected);
  }
}

TEST(Tai64n, LaterTimesCompareGreaterBytewise) {
  // The responder compares timestamps with memcmp, so byte order must follow time.
  auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  // 999,000,000 ns under label L must sort below 0 ns under label L+1, because the label bytes
  // come first.
  Tai64n earlier = tai64n(base + std::chrono::milliseconds(999));
  Tai64n later = tai64n(base + std::chrono::seconds(1));
  EXPECT_LT(earlier, later);
}

}  // namespace
}  // namespace quorvel::wireguard
