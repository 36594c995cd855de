/*
 * Runs one coroutine loop per task on a strand, sleeping on the task's clock until each grid point
 * and then awaiting the tick. The handle and the loop share a State: stop() sets stop_requested
 * and posts a terminal cancellation onto the strand, the loop checks the flag around each sleep
 * and tick, and the loop sets the finished watch when it leaves. A registry service on each
 * execution context keeps weak pointers to the States. At the context's shutdown it drops each
 * strand and cancellation handler, so a later stop() finds no strand and returns without posting
 * anything.
 */
#include "util/periodic_task.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>
#include <exception>

#include "util/log.h"
#include "util/watch.h"

namespace quorvel {

namespace asio = boost::asio;

namespace {
const log::Logger kLog{"quorvel_client_lib::util::periodic_task"};
}

struct PeriodicTask::State {
  // Defaults are filled in here so the loop never sees a null clock or a non-positive interval.
  // Such an interval becomes 1 ms, which keeps the catch-up division in run_loop from dividing by
  // zero.
  State(asio::any_io_executor ex, PeriodicTaskOptions opts, Tick fn)
      : strand(asio::make_strand(ex)), options(std::move(opts)), tick(std::move(fn)) {
    if (!options.clock) options.clock = system_clock();
    if (options.interval <= std::chrono::nanoseconds::zero()) options.interval = std::chrono::milliseconds(1);
  }

  // Empty once the runtime is torn down: the handle may outlive it, and the
  // strand must not.
  std::mutex strand_mutex;
  std::optional<asio::strand<asio::any_io_executor>> strand;
  PeriodicTaskOptions options;
  Tick tick;
  asio::cancellation_signal cancel;  // emitted only on the strand
  std::atomic<bool> stop_requested{false};
  std::atomic<std::uint64_t> ticks{0};
  // The watch has its own shared_ptr so wait_finished() can hold it across its suspension.
  std::shared_ptr<Watch<bool>> finished = std::make_shared<Watch<bool>>(false);
};

namespace {

// The tasks of one runtime; told when it is torn down.
class PeriodicTaskRegistry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit PeriodicTaskRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(const std::shared_ptr<PeriodicTask::State>& state) {
    std::lock_guard lock(mutex_);
    // Entries of tasks already destroyed are pruned on each add. The list therefore holds only
    // live tasks plus those dropped since the last add.
    std::erase_if(states_, [](const auto& weak) { return weak.expired(); });
    states_.push_back(state);
  }

 private:
  // Runs when the execution context shuts down. The list is swapped out under the registry lock,
  // and each State's strand_mutex is taken only afterwards, so the two locks are never held
  // together.
  void shutdown() override {
    std::vector<std::weak_ptr<PeriodicTask::State>> states;
    {
      std::lock_guard lock(mutex_);
      states.swap(states_);
    }
    for (auto& weak : states) {
      if (auto state = weak.lock()) {
        // This is the same mutex stop() takes. A stop() therefore either posts while the strand
        // still exists or finds it empty.
        std::lock_guard lock(state->strand_mutex);
        state->strand.reset();
        // The loop's cancellation handler holds the strand too.
        state->cancel.slot().clear();
      }
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<PeriodicTask::State>> states_;
};

}  // namespace

namespace {

asio::awaitable<void> run_loop(std::shared_ptr<PeriodicTask::State> state) {
  Clock& clock = *state->options.clock;
  const auto interval = std::chrono::duration_cast<Clock::Steady::duration>(state->options.interval);
  auto next = clock.now();
  // The grid is anchored at the loop's start. With skip_first_tick the first sleep lasts one
  // interval; without it the sleep returns at once and the first tick runs immediately.
  if (state->options.skip_first_tick) next += interval;
  try {
    while (!state->stop_requested) {
      co_await clock.sleep_until(next);
      // The flag is checked again after the sleep, so a stop that arrives while the sleep is
      // completing starts no further tick.
      if (state->stop_requested) break;
      state->ticks.fetch_add(1);
      try {
        co_await state->tick();
      } catch (const boost::system::system_error& e) {
        // Once stop was requested, a system_error from the tick is taken as the cancellation
        // reaching the tick's own suspension point. The loop ends quietly instead of logging it.
        if (state->stop_requested) break;
        kLog.warn("Periodic task tick failed", {{"error", e.what()}});
      } catch (const std::exception& e) {
        kLog.warn("Periodic task tick failed", {{"error", e.what()}});
      }
      next += interval;
      auto now = clock.now();
      // Catch-up after an overrun, e.g. interval 10 s and a tick started at 0 that runs until 25
      // s: next = 10, (25 − 10) / 10 = 1, (1 + 1) × 10 = 20, so next becomes 30 and the point at
      // 20 is skipped.
      if (next <= now) next += ((now - next) / interval + 1) * interval;
    }
  } catch (const boost::system::system_error&) {
    // The sleep was cancelled by stop().
  }
  // Reached whether the loop left through the flag or through a cancelled sleep, so finished() and
  // wait_finished() see the end in both cases.
  state->finished->set(true);
}

}  // namespace

PeriodicTask::PeriodicTask(asio::any_io_executor executor, PeriodicTaskOptions options, Tick tick)
    : state_(std::make_shared<State>(executor, std::move(options), std::move(tick))) {
  // The State is registered with the service of the executor's own execution context before the
  // loop is spawned, so that context's shutdown will find it.
  asio::use_service<PeriodicTaskRegistry>(asio::query(executor, asio::execution::context)).add(state_);
  // The loop's cancellation slot is the State's signal. Emitting that signal on the strand
  // interrupts whichever sleep or tick the loop is awaiting.
  asio::co_spawn(*state_->strand, run_loop(state_),
                 asio::bind_cancellation_slot(state_->cancel.slot(), asio::detached));
}

PeriodicTask::~PeriodicTask() { stop(); }

void PeriodicTask::stop() {
  // The exchange lets only the first call post a cancellation; a later call, including the
  // destructor's, returns here.
  if (state_->stop_requested.exchange(true)) return;
  std::lock_guard lock(state_->strand_mutex);
  if (!state_->strand) return;  // the runtime is gone, and the loop with it
  // Posted rather than emitted in place because the signal is emitted only on the strand. The
  // lambda's copy of the State keeps the signal alive until the post runs.
  asio::post(*state_->strand, [state = state_] { state->cancel.emit(asio::cancellation_type::terminal); });
}

bool PeriodicTask::finished() const { return state_->finished->get(); }

asio::awaitable<void> PeriodicTask::wait_finished() const {
  // The watch pointer is copied before suspending, so the watch stays alive while this coroutine
  // waits on it.
  auto finished = state_->finished;
  co_await finished->wait_until([](bool done) { return done; });
}

std::uint64_t PeriodicTask::ticks() const { return state_->ticks.load(); }

}  // namespace quorvel
