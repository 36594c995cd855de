/*
 * Drives the read-write lock and the mutex on an io_context, step by step with poll() and then on
 * four threads. The tests check that readers share and a writer waits for all of them, that
 * waiters are served in arrival order, that a cancelled or timed-out wait leaves the queue and
 * unblocks those behind it, and that updates stay whole while a guard is held across suspensions.
 */
#include "util/async_rw_lock.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "util/async_mutex.h"

namespace quorvel {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

// Posting to its own executor suspends the coroutine once, so a guard is held across a real
// suspension.
awaitable<void> yield_once() { co_await asio::post(co_await asio::this_coro::executor, use_awaitable); }

TEST(AsyncRwLockTest, ReadersShareAndAWriterWaitsForAllOfThem) {
  asio::io_context io;
  AsyncRwLock<int> lock(0);
  std::vector<std::string> events;
  std::optional<AsyncRwLock<int>::ReadGuard> r1, r2;

  asio::co_spawn(io, [&]() -> awaitable<void> { r1.emplace(co_await lock.read()); events.push_back("r1"); }, asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> { r2.emplace(co_await lock.read()); events.push_back("r2"); }, asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> {
    auto w = co_await lock.write();
    *w = 7;
    events.push_back("w");
  }, asio::detached);
  // poll() runs only the handlers that are ready and returns; restart() clears the stopped state
  // that the previous run left.
  io.restart(), io.poll();
  EXPECT_EQ(events, (std::vector<std::string>{"r1", "r2"}));
  // Both readers hold the lock while the writer waits in the queue.
  EXPECT_EQ(lock.core().readers(), 2u);
  r1.reset();
  // One reader remains, so the writer must still be waiting.
  io.restart(), io.poll();
  EXPECT_EQ(events.size(), 2u) << "writer ran while a reader still held the lock";
  r2.reset();
  io.restart(), io.poll();
  EXPECT_EQ(events.back(), "w");
  // The writer's 7 is visible; the first * opens the optional, the second the guard.
  EXPECT_EQ(**lock.try_read(), 7);
}

TEST(AsyncRwLockTest, AWaitingWriterHoldsBackLaterReaders) {
  asio::io_context io;
  AsyncRwLock<int> lock(0);
  std::vector<std::string> order;
  // Taken at once without the io_context, so the writer spawned next has to queue.
  auto first = lock.try_read();
  ASSERT_TRUE(first);
  asio::co_spawn(io, [&]() -> awaitable<void> {
    auto w = co_await lock.write();
    order.push_back("writer");
    co_await yield_once();  // still held across a suspension
    order.push_back("writer done");
  }, asio::detached);
  io.restart(), io.poll();
  asio::co_spawn(io, [&]() -> awaitable<void> {
    auto r = co_await lock.read();
    order.push_back("late reader");
  }, asio::detached);
  io.restart(), io.poll();
  EXPECT_TRUE(order.empty());
  // The queue is not empty, so try_read refuses even though only a reader holds the lock.
  EXPECT_FALSE(lock.try_read()) << "a reader overtook the waiting writer";
  first.reset();
  // Releasing the first reader grants the writer; the late reader gets in only after the writer's
  // guard is destroyed, past its yield.
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "writer done", "late reader"}));
}

TEST(AsyncRwLockTest, CancelledWriterLeavesTheQueueAndUnblocksReadersBehindIt) {
  asio::io_context io;
  AsyncRwLock<int> lock(0);
  auto held = lock.try_read();
  asio::cancellation_signal cancel;
  bool writer_aborted = false, reader_ran = false;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    try {
      auto w = co_await lock.write();
    } catch (const boost::system::system_error& e) {
      writer_aborted = e.code() == asio::error::operation_aborted;
    }
  }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.restart(), io.poll();
  asio::co_spawn(io, [&]() -> awaitable<void> {
    auto r = co_await lock.read();
    reader_ran = true;
  }, asio::detached);
  io.restart(), io.poll();
  EXPECT_FALSE(reader_ran);
  // A terminal cancellation of the queued writer must let the reader queued behind it in at once,
  // while held still reads.
  cancel.emit(asio::cancellation_type::terminal);
  io.restart(), io.poll();
  EXPECT_TRUE(writer_aborted);
  EXPECT_TRUE(reader_ran);
  EXPECT_FALSE(lock.core().has_writer());
  held.reset();
  // With the last reader gone the lock is wholly free again.
  EXPECT_TRUE(lock.try_write()) << "the cancelled wait left the lock taken";
}

TEST(AsyncRwLockTest, LosingARaceAgainstATimerTakesNothing) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  AsyncRwLock<int> lock(0);
  auto held = lock.try_write();
  bool timed_out = false;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    asio::steady_timer timer(io, std::chrono::milliseconds(5));
    // The || operator cancels whichever side is still pending when the other finishes; index 1 is
    // the timer.
    auto result = co_await (lock.read() || timer.async_wait(use_awaitable));
    timed_out = result.index() == 1;
  }, asio::detached);
  // run_for bounds the test if the read is never cancelled.
  io.run_for(std::chrono::seconds(2));
  EXPECT_TRUE(timed_out);
  // The cancelled read left no entry behind in the queue.
  EXPECT_EQ(lock.core().waiting(), 0u);
  held.reset();
  EXPECT_TRUE(lock.try_write());
}

// Many tasks on four threads update two fields that must stay equal, with
// suspensions inside the critical section; readers check they never see a
// half-done update.
TEST(AsyncRwLockTest, KeepsUpdatesWholeOnAMultiThreadedContext) {
  struct Pair {
    long a = 0, b = 0;
  };
  asio::io_context io;
  AsyncRwLock<Pair> lock;
  std::atomic<int> torn{0};
  // 16 writers of 200 rounds each, so both fields should end at 3200.
  constexpr int kWriters = 16, kRounds = 200;
  for (int i = 0; i < kWriters; ++i) {
    asio::co_spawn(io, [&]() -> awaitable<void> {
      for (int n = 0; n < kRounds; ++n) {
        {
          auto w = co_await lock.write();
          ++w->a;
          // Suspends between the two increments: a reader getting in here would see a one greater
          // than b.
          co_await yield_once();
          ++w->b;
        }
        auto r = co_await lock.read();
        if (r->a != r->b) ++torn;
        // A read guard held across a suspension must keep writers out, so the pair cannot change
        // between the two checks.
        co_await yield_once();
        if (r->a != r->b) ++torn;
      }
    }, asio::detached);
  }
  std::vector<std::thread> threads;
  // Four threads run the same io_context, so tasks resume on different threads.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  auto r = lock.try_read();
  ASSERT_TRUE(r);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ((*r)->a, kWriters * kRounds);
  EXPECT_EQ((*r)->b, kWriters * kRounds);
}

TEST(AsyncMutexTest, ServesWaitersInArrivalOrderAndExcludesAcrossThreads) {
  asio::io_context io;
  AsyncMutex<std::vector<int>> mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  // Polling after each spawn queues the tasks in the order 0 to 4.
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(io, [&, i]() -> awaitable<void> {
      auto g = co_await mutex.lock();
      g->push_back(i);
    }, asio::detached);
    io.restart(), io.poll();
  }
  EXPECT_FALSE(mutex.try_lock());
  // Releasing through the guard wakes the first waiter; each later one gets in as the one before
  // it finishes.
  held->unlock();
  io.run();
  EXPECT_EQ(**mutex.try_lock(), (std::vector<int>{0, 1, 2, 3, 4}));

  asio::io_context mt;
  AsyncMutex<long> counter(0);
  std::atomic<int> inside{0}, overlap{0};
  for (int i = 0; i < 16; ++i) {
    asio::co_spawn(mt, [&]() -> awaitable<void> {
      for (int n = 0; n < 200; ++n) {
        auto g = co_await counter.lock();
        // inside counts the tasks in the critical section; a nonzero value on entry means two
        // overlapped.
        if (inside.fetch_add(1) != 0) ++overlap;
        long v = *g;
        // A yield between reading and writing the value would lose increments if exclusion failed;
        // the total must be 16 × 200 = 3200.
        co_await yield_once();
        *g = v + 1;
        inside.fetch_sub(1);
      }
    }, asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { mt.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_EQ(**counter.try_lock(), 16 * 200);
}

}  // namespace
}  // namespace quorvel
