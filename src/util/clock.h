// Clock: the program's source of time, so that code that waits or measures
// can be driven by a ManualClock in tests instead of sleeping.
//
//   std::shared_ptr<Clock> clock = system_clock();
//   auto start = clock->now();                       // monotonic
//   co_await clock->sleep_for(std::chrono::seconds(30));
//   auto elapsed = clock->now() - start;
//
//   auto manual = std::make_shared<ManualClock>();  // tests
//   manual->advance(std::chrono::seconds(30));       // wakes the sleepers that are due
//
// `sleep_until` is cancellable through the coroutine's cancellation slot
// (and so in `||`); a cancelled sleep throws operation_aborted.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "util/internal/wait_list.h"

namespace quorvel {

class Clock {
 public:
  using Steady = std::chrono::steady_clock;
  using System = std::chrono::system_clock;

  virtual ~Clock() = default;
  virtual Steady::time_point now() const = 0;
  virtual System::time_point system_now() const = 0;
  virtual boost::asio::awaitable<void> sleep_until(Steady::time_point deadline) = 0;

  boost::asio::awaitable<void> sleep_for(Steady::duration duration);
};

class SystemClock final : public Clock {
 public:
  Steady::time_point now() const override { return Steady::now(); }
  System::time_point system_now() const override { return System::now(); }
  boost::asio::awaitable<void> sleep_until(Steady::time_point deadline) override;
};

// The process's one real clock.
std::shared_ptr<Clock> system_clock();

// Time that moves only when a test says so.
class ManualClock final : public Clock, private internal::WaitOwner {
 public:
  // Starts well away from the epoch so that "now minus an interval" stays a
  // valid time point.
  ManualClock();
  ManualClock(Steady::time_point start, System::time_point wall_start);

  Steady::time_point now() const override;
  System::time_point system_now() const override;
  boost::asio::awaitable<void> sleep_until(Steady::time_point deadline) override;

  // Moves both clocks forward and wakes every sleeper whose deadline has come.
  void advance(Steady::duration duration);
  std::size_t sleepers() const;

 private:
  Steady::time_point now_;
  System::time_point wall_;
  internal::WaitList sleepers_;
};

}  // namespace quorvel
