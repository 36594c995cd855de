// Test support: how many times slower than a plain build this run may be.
// The sanitizer preset's tests set QUORVEL_TEST_TIME_SCALE; a limit that
// stands for how long the code under test takes is multiplied by it.
//
//   ASSERT_TRUE(h.pump_until(done, testing::scaled(5s)));
#pragma once

#include <chrono>
#include <cstdlib>

namespace quorvel::testing {

// QUORVEL_TEST_TIME_SCALE, or 1 where it is unset or not above 1.
inline int time_scale() {
  const char* text = std::getenv("QUORVEL_TEST_TIME_SCALE");
  const int scale = text ? std::atoi(text) : 1;
  return scale > 1 ? scale : 1;
}

// `limit` times time_scale().
template <typename Rep, typename Period>
std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> limit) {
  return limit * time_scale();
}

}  // namespace quorvel::testing
