/*
 * Provides the real and the manual implementations of Clock. SystemClock reads the standard clocks
 * and sleeps on an asio steady_timer bound to the awaiting coroutine's executor. ManualClock keeps
 * its own steady and wall times under the WaitOwner mutex and parks each sleeper in a WaitList
 * tagged with its deadline in ticks. Calling advance moves both times forward and releases every
 * sleeper whose tag is now due.
 */
#include "util/clock.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace quorvel {

// now() is read once, so the deadline is fixed at the call; on a ManualClock, any advance made
// afterwards counts against that deadline.
boost::asio::awaitable<void> Clock::sleep_for(Steady::duration duration) { return sleep_until(now() + duration); }

boost::asio::awaitable<void> SystemClock::sleep_until(Steady::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

std::shared_ptr<Clock> system_clock() {
  // A function-local static is built on the first call, and that initialisation is thread-safe, so
  // every caller shares the one SystemClock.
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock() : ManualClock(Steady::time_point{} + std::chrono::hours(24 * 365), System::now()) {}

ManualClock::ManualClock(Steady::time_point start, System::time_point wall_start) : now_(start), wall_(wall_start) {}

Clock::Steady::time_point ManualClock::now() const {
  std::lock_guard lock(mutex());
  return now_;
}

Clock::System::time_point ManualClock::system_now() const {
  std::lock_guard lock(mutex());
  return wall_;
}

namespace {
// Turns a time point into nanoseconds since the steady epoch, so that deadlines and advance
// compare as plain integers. A time before the epoch becomes 0, and any advance then releases it.
std::uint64_t ticks_of(Clock::Steady::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}
}  // namespace

boost::asio::awaitable<void> ManualClock::sleep_until(Steady::time_point deadline) {
  // The sleeper is tagged with its deadline in ticks, which advance compares against. The
  // predicate lets an already-due deadline finish without waiting. An error code from park, such
  // as a cancellation, is thrown as system_error.
  auto ec = co_await internal::park(*this, sleepers_, ticks_of(deadline), [&] { return now_ >= deadline; });
  if (ec) throw boost::system::system_error(ec);
}

void ManualClock::advance(Steady::duration duration) {
  std::lock_guard lock(mutex());
  now_ += duration;
  wall_ += std::chrono::duration_cast<System::duration>(duration);
  // Converted after both clocks have moved, so a sleeper whose deadline equals the new time is
  // released: a 30 s sleep is woken by advance(30 s).
  const std::uint64_t now = ticks_of(now_);
  sleepers_.complete_if([now](const internal::Waiter& w) { return w.tag() <= now; });
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex());
  return sleepers_.size();
}

}  // namespace quorvel
