/*
 * Runs WarningLimiter on a ManualClock, so windows open and close only when a test advances the
 * clock, and checks the captured WARN lines. Each kind and detail may log a burst unchanged. The
 * rest are counted and reported once as a suffixed line, either on the next warning after the
 * window ends or on flush(true) while the window is still open.
 */
#include "tunnel/warning_limiter.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorvel::tunnel {
namespace {

using namespace std::chrono_literals;

const log::Logger kTestLog{"quorvel_client_lib::tunnel::packet_loop"};

// Keeps only the WARN lines and cuts each one after its first ": ". This relies on the log prefix
// ending there; the message's own ": " comes later and survives.
std::vector<std::string> warnings(const log::ScopedCapture& logs) {
  std::vector<std::string> out;
  for (const auto& line : logs.lines()) {
    if (line.rfind("WARN ", 0) == 0) out.push_back(line.substr(line.find(": ") + 2));
  }
  return out;
}

TEST(WarningLimiter, AFloodBecomesABurstAndOneCountPerWindow) {
  log::ScopedCapture logs;
  auto clock = std::make_shared<ManualClock>();
  WarningLimiter limiter(kTestLog, clock, 3, 10s);
  // With a burst of 3, three of these 200,000 lines are logged and the other 199,997 are only
  // counted.
  for (int i = 0; i < 200'000; ++i) limiter.warn("Decapsulate error", "InvalidMac");
  limiter.warn("UDP send error", "Network is unreachable");  // a kind of its own
  limiter.flush();                                           // the window is still open
  EXPECT_EQ(warnings(logs), (std::vector<std::string>{
                                "Decapsulate error: InvalidMac",
                                "Decapsulate error: InvalidMac",
                                "Decapsulate error: InvalidMac",
                                "UDP send error: Network is unreachable",
                            }));
  clock->advance(10s);
  limiter.warn("Decapsulate error", "InvalidMac");  // the next window: count first, then the line
  limiter.warn("Decapsulate error", "DuplicateCounter");  // another error is never hidden by the flood
  clock->advance(12s);
  limiter.flush();  // nothing suppressed since
  auto lines = warnings(logs);
  // The four earlier lines, then the count line, InvalidMac and DuplicateCounter. The UDP kind
  // adds no count line because none of its warnings were suppressed.
  ASSERT_EQ(lines.size(), 7u);
  // 200,000 minus the burst of 3; the window had closed, so the report spans the full 10 s.
  EXPECT_EQ(lines[4], "Decapsulate error: InvalidMac (199997 more like it suppressed in the last 10 s)");
  EXPECT_EQ(lines[5], "Decapsulate error: InvalidMac");
  EXPECT_EQ(lines[6], "Decapsulate error: DuplicateCounter");
}

TEST(WarningLimiter, FlushAllReportsWhatAnOpenWindowSuppressed) {
  log::ScopedCapture logs;
  auto clock = std::make_shared<ManualClock>();
  WarningLimiter limiter(kTestLog, clock, 1, 10s);
  limiter.warn("TUN write error", "No buffer space available");
  limiter.warn("TUN write error", "No buffer space available");
  clock->advance(2s);
  // With a burst of 1 the second warning was suppressed. The report names the 2 s that have
  // passed, not the 10 s window.
  limiter.flush(true);
  limiter.flush(true);  // reported once
  EXPECT_EQ(warnings(logs), (std::vector<std::string>{
                                "TUN write error: No buffer space available",
                                "TUN write error: No buffer space available (1 more like it suppressed in the last 2 s)",
                            }));
}

TEST(WarningLimiter, ManyThreadsLogNoMoreThanTheBurst) {
  log::ScopedCapture logs;
  auto clock = std::make_shared<ManualClock>();
  WarningLimiter limiter(kTestLog, clock, 4, 10s);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) limiter.warn("Decapsulate error", "InvalidMac");
    });
  }
  for (auto& t : threads) t.join();
  limiter.flush(true);
  auto lines = warnings(logs);
  // Only the burst of 4 gets through the race, plus one count line for 20,000 - 4 = 19,996. The
  // clock never moved, yet the report reads 1 s.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines.back(), "Decapsulate error: InvalidMac (19996 more like it suppressed in the last 1 s)");
}

}  // namespace
}  // namespace quorvel::tunnel
