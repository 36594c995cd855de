/*
 * Drives ManualClock and PeriodicTask on an io_context owned by each test, by advancing the clock
 * and polling, so every tick time is exact. Tests cover the grid with and without the first tick,
 * catch-up after an overrun, stopping while sleeping and mid-tick, logging of a failed tick, the
 * system clock, destroying the handle, and a handle that outlives its io_context. Fixture records
 * each tick's offset from the clock's start in whole seconds.
 */
#include "util/periodic_task.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <stdexcept>

#include "util/log.h"
#include "util/watch.h"

namespace quorvel {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using std::chrono::seconds;

// Sleepers spawned for 3, 1 and 2 s wake in deadline order. At 1999 ms only the 1 s sleeper is
// due, and advancing the clock also moves its system time by the same amount.
TEST(ManualClockTest, SleepersWakeOnlyWhenTheirDeadlineComes) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  std::vector<int> woke;
  for (int s : {3, 1, 2}) {
    asio::co_spawn(io, [&, s]() -> awaitable<void> {
      co_await clock->sleep_for(seconds(s));
      woke.push_back(s);
    }, asio::detached);
  }
  // poll() stops the context when it runs out of work, so restart() is needed before each further
  // poll.
  io.restart(), io.poll();
  EXPECT_EQ(clock->sleepers(), 3u);
  clock->advance(std::chrono::milliseconds(1999));
  io.restart(), io.poll();
  EXPECT_EQ(woke, (std::vector<int>{1}));
  clock->advance(std::chrono::milliseconds(1));
  io.restart(), io.poll();
  EXPECT_EQ(woke, (std::vector<int>{1, 2}));
  auto wall = clock->system_now();
  clock->advance(seconds(5));
  io.restart(), io.poll();
  EXPECT_EQ(woke, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(clock->system_now() - wall, seconds(5));
}

struct Fixture {
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Clock::Steady::time_point start = clock->now();
  std::vector<long> tick_times;  // seconds since start

  PeriodicTask::Tick recorder() {
    return [this]() -> awaitable<void> {
      tick_times.push_back(std::chrono::duration_cast<seconds>(clock->now() - start).count());
      co_return;
    };
  }
  void step(seconds by) {
    clock->advance(by);
    io.restart(), io.poll();
  }
};

TEST(PeriodicTaskTest, TicksOnTheIntervalGridWithOrWithoutTheFirstTick) {
  for (bool skip : {false, true}) {
    Fixture f;
    PeriodicTask task(f.io.get_executor(), {.interval = seconds(10), .skip_first_tick = skip, .clock = f.clock},
                      f.recorder());
    // This first poll starts the loop. Without skip it ticks at 0 at once; each 10 s step then
    // wakes exactly one tick, giving 10, 20 and 30.
    f.io.restart(), f.io.poll();
    for (int i = 0; i < 3; ++i) f.step(seconds(10));
    const std::vector<long> expected = skip ? std::vector<long>{10, 20, 30} : std::vector<long>{0, 10, 20, 30};
    EXPECT_EQ(f.tick_times, expected) << skip;
  }
}

TEST(PeriodicTaskTest, AnOverrunningTickSkipsTheMissedGridPoints) {
  Fixture f;
  int n = 0;
  PeriodicTask task(f.io.get_executor(), {.interval = seconds(10), .clock = f.clock}, [&]() -> awaitable<void> {
    f.tick_times.push_back(std::chrono::duration_cast<seconds>(f.clock->now() - f.start).count());
    // The tick sleeps on the same clock, so no other tick can start before 25 s. By then the
    // points at 10 and 20 are past, and the next tick comes at 30.
    if (n++ == 0) co_await f.clock->sleep_for(seconds(25));  // first tick runs until 25 s
  });
  f.io.restart(), f.io.poll();
  f.step(seconds(25));
  f.step(seconds(4));   // 29 s: nothing due
  f.step(seconds(1));   // 30 s: the next grid point
  f.step(seconds(10));  // 40 s
  EXPECT_EQ(f.tick_times, (std::vector<long>{0, 30, 40}));
}

TEST(PeriodicTaskTest, StopEndsTheLoopWhileSleepingOrInsideATick) {
  {
    Fixture f;
    PeriodicTask task(f.io.get_executor(), {.interval = seconds(10), .clock = f.clock}, f.recorder());
    f.io.restart(), f.io.poll();
    // stop() only posts the cancellation; the next poll runs it and ends the sleep. After that no
    // sleeper is left, and 100 s more add no tick after the one at 0.
    task.stop();
    f.io.restart(), f.io.poll();
    EXPECT_TRUE(task.finished());
    EXPECT_EQ(f.clock->sleepers(), 0u);
    f.step(seconds(100));
    EXPECT_EQ(f.tick_times, (std::vector<long>{0}));
  }
  {
    Fixture f;
    auto never = std::make_shared<Watch<bool>>(false);
    PeriodicTask task(f.io.get_executor(), {.interval = seconds(10), .clock = f.clock}, [&]() -> awaitable<void> {
      // The tick never returns on its own. stop() cancels it at this suspension, which is why the
      // watch has one waiter before the stop and none after.
      co_await never->wait_until([](bool v) { return v; });
    });
    f.io.restart(), f.io.poll();
    EXPECT_EQ(never->waiting(), 1u);
    task.stop();
    f.io.restart(), f.io.poll();
    EXPECT_TRUE(task.finished());
    EXPECT_EQ(never->waiting(), 0u);
  }
}

TEST(PeriodicTaskTest, AFailingTickIsLoggedAndTheLoopGoesOn) {
  log::ScopedCapture capture;
  Fixture f;
  int calls = 0;
  PeriodicTask task(f.io.get_executor(), {.interval = seconds(1), .clock = f.clock}, [&]() -> awaitable<void> {
    // The first tick throws; the loop logs it and sleeps until 1 s, so the step to 1 s brings a
    // second call.
    if (++calls == 1) throw std::runtime_error("boom");
    co_return;
  });
  f.io.restart(), f.io.poll();
  f.step(seconds(1));
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(task.finished());
  EXPECT_TRUE(capture.contains("Periodic task tick failed"));
  EXPECT_TRUE(capture.contains("boom"));
}

TEST(PeriodicTaskTest, RunsOnTheSystemClockAndStopsFromInsideATick) {
  asio::io_context io;
  std::optional<PeriodicTask> task;
  int ticks = 0;
  task.emplace(io.get_executor(), PeriodicTaskOptions{.interval = std::chrono::milliseconds(5)},
               [&]() -> awaitable<void> {
                 // stop() from inside a tick sets the flag and posts the cancellation. The tick
                 // then returns normally, the while check ends the loop, and run_for returns early
                 // once no work is left.
                 if (++ticks == 3) task->stop();
                 co_return;
               });
  io.run_for(std::chrono::seconds(5));  // returns once the loop has ended
  EXPECT_EQ(ticks, 3);
  EXPECT_TRUE(task->finished());
}

TEST(PeriodicTaskTest, DestroyingTheHandleStopsTheLoop) {
  Fixture f;
  {
    PeriodicTask task(f.io.get_executor(), {.interval = seconds(1), .clock = f.clock}, f.recorder());
    f.io.restart(), f.io.poll();
  }
  f.io.restart(), f.io.poll();
  EXPECT_EQ(f.clock->sleepers(), 0u);
  f.step(seconds(5));
  // Only the tick at 0 ran; the 5 s advance after the stop adds none.
  EXPECT_EQ(f.tick_times.size(), 1u);
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// A task handle that outlives its runtime (a service torn down after the
// runtime at exit): stopping and dropping it must not touch the runtime.
TEST(PeriodicTaskTest, TheHandleMayOutliveItsRuntime) {
  // With started = 0 the io_context is destroyed before it runs anything. With started = 1 the
  // loop has already ticked twice.
  for (int started = 0; started < 2; ++started) {
    auto io = std::make_unique<boost::asio::io_context>();
    std::atomic<int> ticks{0};
    auto task = std::make_unique<PeriodicTask>(io->get_executor(),
                                               PeriodicTaskOptions{.interval = std::chrono::milliseconds(1)},
                                               [&]() -> boost::asio::awaitable<void> {
                                                 ++ticks;
                                                 co_return;
                                               });
    if (started) {
      while (ticks.load() < 2) io->run_one();
    }
    // Destroying the io_context shuts down its services. The registry then drops each task's
    // strand and cancellation handler, so the stop() that follows finds no strand.
    io.reset();
    task->stop();
    task.reset();  // ASan finds the runtime's strand freed under it when the handle still holds it
  }
}

}  // namespace
}  // namespace quorvel
