/*
 * Tests BoundedQueue for order, capacity, closing, cancellation through a lost `||`, and pop_for
 * timing out. Most tests drive one io_context with restart and poll, so each step runs only what
 * is ready and the state can be checked in between. The last three tests share a helper that races
 * a strand consumer against a producer thread and counts the values received.
 */
#include "util/bounded_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <thread>

namespace quorvel {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

TEST(BoundedQueueTest, KeepsOrderAndMakesAPushWaitForRoom) {
  asio::io_context io;
  BoundedQueue<int> queue(2);
  EXPECT_TRUE(queue.try_push(1));
  EXPECT_TRUE(queue.try_push(2));
  EXPECT_FALSE(queue.try_push(99)) << "pushed past capacity";
  std::optional<bool> pushed;
  asio::co_spawn(io, [&]() -> awaitable<void> { pushed = co_await queue.push(3); }, asio::detached);
  // restart is needed because poll leaves the context stopped once it runs out of work; poll runs
  // only ready handlers, so the push stays parked on the full queue.
  io.restart(), io.poll();
  EXPECT_FALSE(pushed.has_value());
  // Taking 1 frees a place, which pop_locked hands straight to the waiting push, so 3 is queued
  // behind 2 before the pusher resumes.
  EXPECT_EQ(queue.try_pop(), 1);
  io.restart(), io.poll();
  EXPECT_EQ(pushed, true);
  std::vector<int> got;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    // The consumer takes 2 and 3, then parks on the empty queue for its third value.
    for (int i = 0; i < 3; ++i) got.push_back(*co_await queue.pop());
  }, asio::detached);
  io.restart(), io.poll();
  EXPECT_EQ(got, (std::vector<int>{2, 3}));
  // The queue is empty while the pop waits, so this push succeeds and only wakes it; the pop takes
  // 4 itself when resumed, leaving size 0.
  EXPECT_TRUE(queue.try_push(4));  // handed straight to the waiting pop
  io.restart(), io.poll();
  EXPECT_EQ(got, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(queue.size(), 0u);
}

TEST(BoundedQueueTest, CloseDrainsWhatIsQueuedThenEnds) {
  asio::io_context io;
  // unique_ptr values can only be moved, so this instantiation checks that the queue never copies;
  // capacity 1 keeps the second push parked.
  BoundedQueue<std::unique_ptr<int>> queue(1);
  ASSERT_TRUE(queue.try_push(std::make_unique<int>(5)));
  std::optional<bool> blocked_push;
  asio::co_spawn(io, [&]() -> awaitable<void> { blocked_push = co_await queue.push(std::make_unique<int>(6)); },
                 asio::detached);
  io.restart(), io.poll();
  // Close fails the parked push, dropping 6, but keeps 5 queued for the consumer below.
  queue.close();
  io.restart(), io.poll();
  EXPECT_EQ(blocked_push, false) << "a push waiting at close must fail";
  EXPECT_FALSE(queue.try_push(std::make_unique<int>(7)));
  std::vector<int> got;
  bool ended = false;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    while (auto v = co_await queue.pop()) got.push_back(**v);
    ended = true;
  }, asio::detached);
  // The loop gets 5, then nullopt from the closed, empty queue, and ends.
  io.restart(), io.poll();
  EXPECT_EQ(got, (std::vector<int>{5}));
  EXPECT_TRUE(ended);
}

TEST(BoundedQueueTest, CloseWakesAWaitingPop) {
  asio::io_context io;
  BoundedQueue<int> queue(4);
  bool ended = false;
  asio::co_spawn(io, [&]() -> awaitable<void> { ended = !(co_await queue.pop()).has_value(); }, asio::detached);
  io.restart(), io.poll();
  queue.close();
  io.restart(), io.poll();
  EXPECT_TRUE(ended);
}

TEST(BoundedQueueTest, APopThatLosesToATimerTakesNothing) {
  asio::io_context io;
  BoundedQueue<int> queue(4);
  std::vector<int> got;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    // The timer fires with the queue still empty, so the timer branch wins and the pop is
    // cancelled while parked.
    asio::steady_timer timer(io, std::chrono::milliseconds(2));
    auto r = co_await (queue.pop() || timer.async_wait(use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_TRUE(queue.try_push(8));  // no stale waiter may swallow it
    got.push_back(*co_await queue.pop());
  }, asio::detached);
  io.run_for(std::chrono::seconds(2));
  EXPECT_EQ(got, (std::vector<int>{8}));
}

TEST(BoundedQueueTest, ManyProducersAndConsumersOnFourThreadsLoseAndDuplicateNothing) {
  asio::io_context io;
  BoundedQueue<int> queue(8);
  // 8000 values pass through a queue of 8, so producers wait often, and three consumers on four
  // run threads make pushes and pops truly concurrent.
  constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 3;
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::atomic<int> producers_left{kProducers}, consumed{0};
  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(io, [&, p]() -> awaitable<void> {
      for (int i = 0; i < kPerProducer; ++i) co_await queue.push(p * kPerProducer + i);
      // The last producer to finish closes the queue, which ends every consumer loop and lets
      // io.run return on each thread.
      if (--producers_left == 0) queue.close();
    }, asio::detached);
  }
  for (int c = 0; c < kConsumers; ++c) {
    asio::co_spawn(io, [&]() -> awaitable<void> {
      while (auto v = co_await queue.pop()) {
        seen[*v].fetch_add(1);
        ++consumed;
      }
    }, asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(consumed.load(), kProducers * kPerProducer);
  int wrong = 0;
  // Each value must be seen exactly once: zero means lost, two means duplicated.
  for (auto& s : seen) wrong += s.load() != 1;
  EXPECT_EQ(wrong, 0);
}


// Races every receive against a timer of a few microseconds while another
// thread pushes; returns how many of `values` the consumer got.
template <typename Receive>
int ReceiveAllWhileRacingTimers(int values, Receive receive) {
  asio::io_context io;
  BoundedQueue<int> queue(64);
  std::atomic<int> received{0};
  // The consumer runs on a strand, as pop asks for a `||` against a timer, while three threads run
  // the context.
  auto strand = asio::make_strand(io);
  asio::co_spawn(strand, [&]() -> awaitable<void> {
    for (int round = 0;; ++round) {
      // Limits cycle through 0, 3, 6 ... 18 microseconds, so many receives lose to their timer
      // just as values arrive.
      std::optional<std::optional<int>> got = co_await receive(queue, std::chrono::microseconds(round % 7 * 3));
      if (!got) continue;                 // timed out
      if (!got->has_value()) co_return;   // closed and drained
      ++received;
    }
  }, asio::detached);
  std::thread producer([&] {
    for (int i = 0; i < values; ++i) {
      while (!queue.try_push(i)) std::this_thread::yield();
      // Pausing every 16 values lets the queue drain, so receives have to wait and their timers
      // get a chance to win.
      if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(5));
    }
    queue.close();
  });
  std::vector<std::thread> threads;
  // run_for bounds the test at 20 seconds if the consumer never sees the close.
  for (int t = 0; t < 3; ++t) threads.emplace_back([&] { io.run_for(std::chrono::seconds(20)); });
  producer.join();
  for (auto& t : threads) t.join();
  return received.load();
}

// A pop that loses a `||` to a timer at the moment a value is pushed must
// leave the value queued, not return it into the discarded branch.
TEST(BoundedQueueTest, APopRacingATimerNeverLosesAValue) {
  constexpr int kValues = 20000;
  int got = ReceiveAllWhileRacingTimers(kValues, [](BoundedQueue<int>& queue, auto limit)
                                                     -> awaitable<std::optional<std::optional<int>>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (queue.pop() || timer.async_wait(use_awaitable));
    // A lost race yields nullopt, which the helper counts as a timeout and retries.
    if (r.index() == 1) co_return std::nullopt;
    co_return std::get<0>(r);
  });
  EXPECT_EQ(got, kValues);
}

TEST(BoundedQueueTest, PopForNeverLosesAValueToItsTimeout) {
  constexpr int kValues = 20000;
  int got = ReceiveAllWhileRacingTimers(kValues, [](BoundedQueue<int>& queue, auto limit)
                                                     -> awaitable<std::optional<std::optional<int>>> {
    auto v = co_await queue.pop_for(limit);
    // pop_for returns nullopt both on timeout and on close, so nullopt from a queue that is still
    // open can only be a timeout.
    if (!v && !queue.closed()) co_return std::nullopt;
    // Nullopt with values still queued after close means the timeout came before the last pushes;
    // retrying drains them.
    if (!v && queue.size() > 0) co_return std::nullopt;  // closed, values still queued
    co_return v;
  });
  EXPECT_EQ(got, kValues);
}

TEST(BoundedQueueTest, PopForTimesOutOnAnEmptyQueueAndReturnsAQueuedValue) {
  asio::io_context io;
  BoundedQueue<int> queue(4);
  std::vector<std::optional<int>> got;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    // The queue is empty, so this first call times out after 2 ms with nullopt.
    got.push_back(co_await queue.pop_for(std::chrono::milliseconds(2)));
    EXPECT_TRUE(queue.try_push(3));
    // 3 is already queued, so pop_for returns it from its first try_pop without starting a timer.
    got.push_back(co_await queue.pop_for(std::chrono::milliseconds(2)));
  }, asio::detached);
  io.run_for(std::chrono::seconds(2));
  EXPECT_EQ(got, (std::vector<std::optional<int>>{std::nullopt, 3}));
}

}  // namespace
}  // namespace quorvel
