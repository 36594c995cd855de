// WarningLimiter: keeps a flood of one kind of warning (datagrams that do not
// decrypt, sends that fail while the network is down) from filling the log.
// Each line ("<what>: <detail>") may be logged `burst` times per `window`;
// what goes over is counted and reported as one line when the next window
// opens, or on flush(). A flood of one error hides no other error.
//
//   WarningLimiter limiter(kLog, clock);               // 5 lines per 10 s and kind
//   limiter.warn("Decapsulate error", "InvalidMac");   // "Decapsulate error: InvalidMac"
//   ...
//   limiter.flush();
//   // "Decapsulate error: InvalidMac (1234 more like it suppressed in the last 10 s)"
//
// Thread-safe; the lock is never held while a line is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/log.h"

namespace quorvel::tunnel {

class WarningLimiter {
 public:
  WarningLimiter(const log::Logger& logger, std::shared_ptr<const Clock> clock, std::size_t burst = 5,
                 std::chrono::seconds window = std::chrono::seconds(10));

  // Logs "<what>: <detail>" at warn level unless that line used up its burst.
  void warn(std::string_view what, std::string_view detail);
  // Reports the kinds whose window has passed with warnings suppressed; with
  // `all`, every kind with warnings suppressed (the end of a connection).
  void flush(bool all = false);

 private:
  static constexpr std::size_t kMaxKinds = 256;
  struct Kind {
    Clock::Steady::time_point window_start;
    std::size_t logged = 0;
    std::uint64_t suppressed = 0;
  };

  void report(std::string_view kind, std::uint64_t suppressed, Clock::Steady::duration span) const;

  const log::Logger& logger_;
  std::shared_ptr<const Clock> clock_;
  std::size_t burst_;
  std::chrono::seconds window_;
  std::mutex mutex_;
  std::map<std::string, Kind, std::less<>> kinds_;
};

}  // namespace quorvel::tunnel
