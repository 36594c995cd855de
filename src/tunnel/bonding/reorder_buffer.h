// ReorderBuffer: restores the sender's order of one bonded connection's
// data packets by sequence number, drops copies and packets that come too
// late, and holds early packets for a bounded time (`timeout_ms`, measured
// on the lowest held packet) and number (a full release at 512).
//
//   ReorderBuffer buffer(10, clock);
//   for (auto& packet : buffer.insert(seq, std::move(payload))) deliver(packet);
//   for (auto& packet : buffer.flush_expired()) deliver(packet);   // on every receive
//
// Sequence numbers are compared with serial-number arithmetic, so the
// numbering may wrap after 2^32 packets. A number more than a window
// (65,536) away from the expected one, ahead or behind, is held back
// instead of moving the expected number: a single spoofed or corrupt number
// cannot make every later packet look late. Only when eight such numbers
// in a row agree with each other (the sender really jumped, or restarted)
// does the buffer release what it holds and follow them.
//
// Not thread-safe: it lives behind the transport's asynchronous mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/clock.h"

namespace quorvel::bonding {

class ReorderBuffer {
 public:
  using Payload = std::vector<std::uint8_t>;
  static constexpr std::size_t kSeenCapacity = 4096;
  static constexpr std::size_t kMaxPending = 512;
  static constexpr std::uint32_t kWindow = 65536;
  static constexpr int kResyncAfter = 8;

  // A null clock is the system clock.
  explicit ReorderBuffer(std::uint64_t timeout_ms, std::shared_ptr<Clock> clock = nullptr);

  // The payloads to hand on now, in sequence order (often none).
  std::vector<Payload> insert(std::uint32_t seq, Payload payload);
  // The payloads whose wait ran out, in sequence order.
  std::vector<Payload> flush_expired();

  bool has_pending() const { return !pending_.empty(); }
  // True when flush_expired would give up a gap now.
  bool gap_expired() const {
    return !pending_.empty() &&
           clock_->now() - pending_.begin()->second.second >= std::chrono::milliseconds(timeout_ms);
  }
  std::size_t pending() const { return pending_.size(); }
  std::uint32_t next_expected() const { return static_cast<std::uint32_t>(next_expected_); }

  // Written by the link monitor while it holds the buffer's mutex.
  std::uint64_t timeout_ms;

 private:
  // The number as a position on the unwrapped line of next_expected_.
  std::int64_t distance(std::uint32_t seq) const {
    return static_cast<std::int32_t>(seq - static_cast<std::uint32_t>(next_expected_));
  }
  void remember(std::uint32_t seq);
  void release_run(std::vector<Payload>& out);
  std::vector<Payload> out_of_window(std::uint32_t seq, Payload payload);

  std::shared_ptr<Clock> clock_;
  std::deque<std::uint32_t> seen_order_;
  std::unordered_set<std::uint32_t> seen_;
  // Keyed by the unwrapped number, so that order survives the wrap.
  std::map<std::uint64_t, std::pair<Payload, Clock::Steady::time_point>> pending_;
  std::uint64_t next_expected_ = 0;  // unwrapped; its low 32 bits are on the wire
  // Out-of-window numbers seen in a row, and the last of them.
  int stray_count_ = 0;
  std::uint32_t stray_last_ = 0;
};

}  // namespace quorvel::bonding
