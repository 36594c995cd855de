// PeriodicTask: runs a coroutine every `interval` until stopped, for the
// program's long-lived loops (watchdog, heartbeat, list updates).
//
//   PeriodicTask watchdog(executor, {.interval = std::chrono::seconds(30), .skip_first_tick = true},
//                         [svc]() -> boost::asio::awaitable<void> { co_await svc->check(); });
//   ...
//   watchdog.stop();            // or let it go out of scope
//
// Ticks follow a fixed grid from the start (start, start + interval, ...; the
// first one skipped on request); a tick that overruns skips the grid points
// it missed instead of firing them in a burst. Ticks never overlap. `stop`
// cancels the pending sleep or the running tick at its next suspension
// point; it may be called from any thread, also from inside a tick. A tick
// that throws is logged and the loop goes on. The clock is injectable
// (ManualClock in tests).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "util/clock.h"

namespace quorvel {

struct PeriodicTaskOptions {
  std::chrono::nanoseconds interval{std::chrono::seconds(1)};
  bool skip_first_tick = false;
  // Null: the system clock.
  std::shared_ptr<Clock> clock;
};

class PeriodicTask {
 public:
  using Tick = std::function<boost::asio::awaitable<void>()>;

  // Starts the loop on a strand of `executor`.
  PeriodicTask(boost::asio::any_io_executor executor, PeriodicTaskOptions options, Tick tick);
  // Stops the loop (it ends on its own executor shortly after).
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  void stop();
  // True once the loop has ended.
  bool finished() const;
  // Waits until the loop has ended.
  boost::asio::awaitable<void> wait_finished() const;
  // Ticks started so far.
  std::uint64_t ticks() const;

  struct State;  // shared with the running loop

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvel
