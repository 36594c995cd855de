/*
 * Fixes the digit-group choice of session_timestamp for zero, millisecond, microsecond and
 * nanosecond fractions, the largest fraction, and the epoch.
 */
#include "backend/session_timestamp.h"

#include <gtest/gtest.h>

namespace quorvel::backend {
namespace {

TEST(SessionTimestampTest, FractionUsesTheFewestDigitGroups) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{2026y / December / 15} + 5h + 43min + 36s;
  struct Case {
    nanoseconds fraction;
    const char* text;
  } cases[] = {
      {0ns, "2026-12-15T05:43:36+00:00"},
      {500ms, "2026-12-15T05:43:36.500+00:00"},
      {1ms, "2026-12-15T05:43:36.001+00:00"},
      {1500us, "2026-12-15T05:43:36.001500+00:00"},
      {123456789ns, "2026-12-15T05:43:36.123456789+00:00"},
      {999999999ns, "2026-12-15T05:43:36.999999999+00:00"},
  };
  for (const auto& c : cases) {
    // Converted to the clock's own duration because session_timestamp takes a
    // system_clock::time_point.
    auto when = time_point_cast<system_clock::duration>(base + c.fraction);
    EXPECT_EQ(session_timestamp(when), c.text);
  }
  // The default time point is the epoch; its zero fraction prints no digits.
  EXPECT_EQ(session_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
}

}  // namespace
}  // namespace quorvel::backend
