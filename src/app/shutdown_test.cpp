#include "app/shutdown.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "util/blocking.h"

namespace quorvel::app {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

TEST(CleanupTest, RunsEveryStepEvenWhenOneFails) {
  std::atomic<int> ran{0};
  std::vector<CleanupStep> steps = {
      [&]() -> awaitable<void> { co_await sleep_for(20ms); ++ran; },
      [&]() -> awaitable<void> { ++ran; throw std::runtime_error("route delete failed"); co_return; },
      [&]() -> awaitable<void> { ++ran; co_return; },
  };
  EXPECT_TRUE(run_cleanup_within(std::move(steps), 2000ms));
  EXPECT_EQ(ran.load(), 3);
}

TEST(CleanupTest, StepsRunSideBySideSoOneSlowStepDoesNotStarveAnother) {
  std::atomic<bool> quick_done{false};
  auto start = std::chrono::steady_clock::now();
  std::vector<CleanupStep> steps = {
      [&]() -> awaitable<void> { co_await sleep_for(10s); },  // hung disconnect
      [&]() -> awaitable<void> { quick_done = true; co_return; },
  };
  EXPECT_FALSE(run_cleanup_within(std::move(steps), 200ms));
  EXPECT_TRUE(quick_done.load());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(CleanupTest, NoStepsFinishAtOnce) { EXPECT_TRUE(run_cleanup_within({}, 0ms)); }

// A disconnect whose OS command hangs sits on a thread of the blocking pool;
// once the clean-up has given up on it, the process must still end promptly
// with its status (a normal exit would wait for that thread).
TEST(CleanupDeathTest, ExitAfterAnAbandonedBlockingStepIsPrompt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        auto hung_command = [] { std::this_thread::sleep_for(20s); };
        std::vector<CleanupStep> steps = {[hung_command]() -> awaitable<void> {
          co_await run_blocking(hung_command);
        }};
        const bool finished = run_cleanup_within(std::move(steps), 100ms);
        exit_now(finished ? 1 : 7);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace quorvel::app
