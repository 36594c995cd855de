/*
 * Drives the watchdog on an io_context with a manual clock. The rig scripts the probe's answers
 * and counts calls of the emergency callback. After every clock step it polls until the coroutine
 * sleeps again or ends, so each test can check the counts between steps.
 */
#include "adblock/proxy_watchdog.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "util/log.h"

namespace quorvel::adblock {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;

struct WatchdogRig {
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
  std::vector<ProxyTaskStatus> script;  // one answer per check, the last repeats
  std::size_t checks = 0;
  // Atomic because the callback runs on the blocking pool, off the test thread.
  std::atomic<int> resets{0};
  bool ended = false;

  void start(ProxyWatchdogOptions options = {}) {
    options.clock = clock;
    ProxyTaskProbe probe = [this]() -> asio::awaitable<ProxyTaskStatus> {
      // Answers past the end of the script repeat its last entry, so a one-entry script gives the
      // same answer at every check.
      auto answer = script[std::min(checks, script.size() - 1)];
      ++checks;
      co_return answer;
    };
    asio::co_spawn(io, run_proxy_watchdog(probe, active, [this] { ++resets; }, options),
                   [this](std::exception_ptr) { ended = true; });
    settle();
  }
  // Runs ready work, waiting for the blocking pool's hand-back, until the
  // watchdog sleeps again or ends.
  void settle() {
    for (int i = 0; i < 2000; ++i) {
      io.restart();
      const std::size_t ran = io.poll();
      // Nothing ran and one sleeper on the clock means the watchdog is parked in sleep_for. The 1
      // ms pause gives the blocking pool time to post its result back, for up to 2000 rounds.
      if (ended || (ran == 0 && clock->sleepers() == 1)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void step(std::chrono::nanoseconds by) {
    clock->advance(std::chrono::duration_cast<Clock::Steady::duration>(by));
    settle();
  }
};

TEST(ProxyWatchdog, AFinishedProxyTaskResetsTheSystemProxyOnceAndEndsTheWatchAfterThreeChecks) {
  log::ScopedCapture logs;
  WatchdogRig rig;
  rig.script = {ProxyTaskStatus::Finished};
  rig.start();
  // 29 s is one second short of the 30 s default period, so no check happens yet; the next second
  // brings the first check.
  rig.step(seconds(29));
  EXPECT_EQ(rig.checks, 0u);
  rig.step(seconds(1));
  EXPECT_EQ(rig.checks, 1u);
  EXPECT_EQ(rig.resets.load(), 1);
  EXPECT_FALSE(rig.active->load());
  EXPECT_TRUE(logs.contains("ERROR quorvel_client_lib::adblock::crash_guard: Watchdog: proxy task has exited "
                            "unexpectedly consecutive_failures=1"));
  EXPECT_TRUE(logs.contains("Watchdog: disabling system proxy due to proxy task failure"));
  // Check 2 finds the proxy flag already off, so there is no reset; check 3 reaches the limit of
  // three and ends the coroutine.
  rig.step(seconds(30));
  EXPECT_FALSE(rig.ended);
  rig.step(seconds(30));
  EXPECT_TRUE(rig.ended);
  EXPECT_EQ(rig.checks, 3u);
  EXPECT_EQ(rig.resets.load(), 1) << "the proxy was already off";
  EXPECT_TRUE(logs.contains("consecutive_failures=3"));
  EXPECT_TRUE(logs.contains("Watchdog: too many proxy failures, stopping watchdog"));
}

TEST(ProxyWatchdog, ARunningTaskOrAnEmptySlotKeepsWatchingAndARecoveryResetsTheCount) {
  log::ScopedCapture logs;
  WatchdogRig rig;
  rig.active->store(false);
  // The failure count by check is 0, 1, 2, 0, 1, 2, 0, and the repeated Running holds it at 0
  // through check 10, so it never reaches 3.
  rig.script = {ProxyTaskStatus::None, ProxyTaskStatus::Finished, ProxyTaskStatus::Finished,
                ProxyTaskStatus::Running, ProxyTaskStatus::Finished, ProxyTaskStatus::Finished,
                ProxyTaskStatus::Running};
  rig.start({.period = std::chrono::milliseconds(500)});
  for (int i = 0; i < 10; ++i) rig.step(std::chrono::milliseconds(500));
  EXPECT_FALSE(rig.ended) << "never three failures in a row";
  EXPECT_EQ(rig.checks, 10u);
  EXPECT_EQ(rig.resets.load(), 0) << "the system proxy was not on";
  EXPECT_TRUE(logs.contains("INFO quorvel_client_lib::adblock::crash_guard: Watchdog: proxy task recovered"));
}

}  // namespace
}  // namespace quorvel::adblock
