/*
 * Tests Watch from coroutines on one io_context, mostly driven step by step with poll. The cases
 * cover a set made before a wait still being seen, every waiter waking on one set, a wait that
 * loses to a timer consuming nothing, sets from another thread reaching wait_until, and the first
 * woken waiter destroying the watch.
 */
#include "util/watch.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

namespace quorvel {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

TEST(WatchTest, ASetBetweenReadAndWaitIsNotLost) {
  asio::io_context io;
  auto watch = std::make_shared<Watch<int>>(1);
  auto rx = watch->subscribe();
  EXPECT_FALSE(rx.has_changed());
  // Version goes from 0 to 1 with nobody parked; the later changed() compares against its seen
  // version 0 and completes without parking.
  watch->set(2);  // before anyone waits
  std::optional<int> seen;
  asio::co_spawn(io, [&]() -> awaitable<void> { seen = co_await rx.changed(); }, asio::detached);
  // poll runs only ready handlers and returns once the coroutine has finished or parked; restart
  // clears the stopped state an earlier poll or run leaves behind.
  io.restart(), io.poll();
  EXPECT_EQ(seen, 2);
  EXPECT_FALSE(rx.has_changed());
}

TEST(WatchTest, EveryWaiterWakesOnASetAndSeesTheLatestValue) {
  asio::io_context io;
  auto watch = std::make_shared<Watch<std::string>>("a");
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, [&, rx = watch->subscribe()]() mutable -> awaitable<void> {
      seen.push_back(co_await rx.changed());
    }, asio::detached);
  }
  io.restart(), io.poll();
  EXPECT_EQ(watch->waiting(), 3u);
  watch->set("b");
  watch->set("c");
  // Both sets run before any waiter resumes, and each waiter reads the value through get() after
  // resuming, so all three see "c", and two sets give version 2.
  io.restart(), io.poll();
  EXPECT_EQ(seen, (std::vector<std::string>{"c", "c", "c"}));
  EXPECT_EQ(watch->version(), 2u);
}

TEST(WatchTest, LosingToATimerConsumesNoChange) {
  asio::io_context io;
  auto watch = std::make_shared<Watch<bool>>(false);
  auto rx = watch->subscribe();
  int timeouts = 0;
  std::optional<bool> value;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    for (;;) {
      asio::steady_timer timer(io, std::chrono::milliseconds(2));
      // Every pass builds a fresh changed() against the same seen version, so a wait cancelled by
      // the timer changes nothing.
      auto r = co_await (rx.changed() || timer.async_wait(use_awaitable));
      if (r.index() == 0) {
        value = std::get<0>(r);
        co_return;
      }
      // This set lands between waits, so the next changed() finds version 1 > 0 and wins at once.
      if (++timeouts == 3) watch->set(true);  // lands while no wait is parked
    }
  }, asio::detached);
  io.run_for(std::chrono::seconds(2));
  EXPECT_EQ(timeouts, 3);
  EXPECT_EQ(value, true);
  EXPECT_EQ(watch->waiting(), 0u);
}

TEST(WatchTest, WaitUntilAndSetsFromAnotherThread) {
  asio::io_context io;
  auto watch = std::make_shared<Watch<int>>(0);
  std::optional<int> reached;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    // The predicate is checked under the lock before each wait, so the result is the first value
    // read that is at least 50, which may be larger if the setter ran ahead.
    reached = co_await watch->wait_until([](int v) { return v >= 50; });
  }, asio::detached);
  std::thread setter([&] {
    for (int i = 1; i <= 100; ++i) watch->set(i);
  });
  // The parked wait keeps run() going until the value is reached.
  io.run();
  setter.join();
  ASSERT_TRUE(reached);
  EXPECT_GE(*reached, 50);
}

// The first waiter to resume may drop the last reference to the watch while
// the others' wake-ups are still queued.
TEST(WatchTest, TheFirstWokenWaiterMayDestroyTheWatch) {
  asio::io_context io;
  auto holder = std::make_shared<Watch<int>>(0);
  Watch<int>* raw = holder.get();
  int woke = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, [&]() -> awaitable<void> {
      co_await raw->changed_since(0);
      ++woke;
      // The first reset destroys the watch while the other wake-ups are still queued; these
      // waiters never touch the watch after resuming, and resetting an empty pointer does nothing.
      holder.reset();
    }, asio::detached);
  }
  io.restart(), io.poll();
  raw->set(1);
  io.restart(), io.poll();
  EXPECT_EQ(woke, 3);
  EXPECT_EQ(holder, nullptr);
}

}  // namespace
}  // namespace quorvel
