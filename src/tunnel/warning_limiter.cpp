/*
 * Rate-limits warnings for each distinct "<what>: <detail>" line. Every line keeps a window start
 * plus counts of lines logged and suppressed, held in a map under a mutex. warn() updates the
 * counts under the lock and writes only after releasing it. flush() collects the suppressed counts
 * of finished windows, or of every kind with `all`, and reports them outside the lock.
 */
#include "tunnel/warning_limiter.h"

#include <fmt/format.h>

#include <vector>

namespace quorvel::tunnel {

WarningLimiter::WarningLimiter(const log::Logger& logger, std::shared_ptr<const Clock> clock, std::size_t burst,
                               std::chrono::seconds window)
    : logger_(logger), clock_(std::move(clock)), burst_(burst), window_(window) {}

void WarningLimiter::report(std::string_view kind, std::uint64_t suppressed, Clock::Steady::duration span) const {
  // Truncates to whole seconds but never below 1, so a 400 ms span reads "in the last 1 s".
  const auto secs = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(span).count());
  logger_.warn(fmt::format("{} ({} more like it suppressed in the last {} s)", kind, suppressed, secs));
}

void WarningLimiter::warn(std::string_view what, std::string_view detail) {
  const std::string kind = fmt::format("{}: {}", what, detail);
  const auto now = clock_->now();
  std::uint64_t closed = 0;
  Clock::Steady::duration closed_span{};
  bool log_this = false;
  {
    std::lock_guard lock(mutex_);
    auto it = kinds_.find(kind);
    if (it == kinds_.end()) {
      // Details are error names and OS texts, a handful; still, the table
      // never grows past a bound.
      if (kinds_.size() >= kMaxKinds) kinds_.clear();
      it = kinds_.emplace(kind, Kind{.window_start = now}).first;
    }
    Kind& k = it->second;
    // Once the window is over, its suppressed count is taken for a report and a fresh window
    // starts. With burst 5, the sixth warning in a window is suppressed, and the first warning
    // after the window is logged again.
    if (now - k.window_start >= window_) {
      closed = k.suppressed;
      closed_span = now - k.window_start;
      k = Kind{.window_start = now};
    }
    if (k.logged < burst_) {
      ++k.logged;
      log_this = true;
    } else {
      ++k.suppressed;
    }
  }
  // The summary is written before the line that opened the new window, so the log reads in order.
  if (closed > 0) report(kind, closed, closed_span);
  if (log_this) logger_.warn(kind);
}

void WarningLimiter::flush(bool all) {
  const auto now = clock_->now();
  struct Due {
    std::string kind;
    std::uint64_t suppressed;
    Clock::Steady::duration span;
  };
  std::vector<Due> due;
  {
    std::lock_guard lock(mutex_);
    for (auto& [name, k] : kinds_) {
      const bool window_over = now - k.window_start >= window_;
      // A kind with nothing suppressed is only reset when its window ends; `all` leaves it
      // unchanged.
      if (k.suppressed > 0 && (all || window_over)) {
        due.push_back({name, k.suppressed, now - k.window_start});
        // Resetting here keeps the same count from being reported twice.
        k = Kind{.window_start = now};
      } else if (window_over) {
        k = Kind{.window_start = now};
      }
    }
  }
  for (const Due& d : due) report(d.kind, d.suppressed, d.span);
}

}  // namespace quorvel::tunnel
