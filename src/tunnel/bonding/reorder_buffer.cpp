/*
 * Keeps one unwrapped 64-bit line of sequence numbers. insert handles numbers within a window of
 * the expected one, out_of_window handles the rest, flush_expired gives up gaps on time, and
 * release_run carries each delivery through whatever follows it in pending_.
 */
#include "tunnel/bonding/reorder_buffer.h"

namespace quorvel::bonding {

ReorderBuffer::ReorderBuffer(std::uint64_t timeout, std::shared_ptr<Clock> clock)
    : timeout_ms(timeout), clock_(clock ? std::move(clock) : system_clock()) {
  seen_.reserve(kSeenCapacity);
}

void ReorderBuffer::remember(std::uint32_t seq) {
  if (seen_order_.size() >= kSeenCapacity) {
    seen_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
  seen_order_.push_back(seq);
  seen_.insert(seq);
}

void ReorderBuffer::release_run(std::vector<Payload>& out) {
  for (auto it = pending_.find(next_expected_); it != pending_.end(); it = pending_.find(next_expected_)) {
    out.push_back(std::move(it->second.first));
    pending_.erase(it);
    ++next_expected_;
  }
}

std::vector<ReorderBuffer::Payload> ReorderBuffer::insert(std::uint32_t seq, Payload payload) {
  const std::int64_t d = distance(seq);
  if (d >= static_cast<std::int64_t>(kWindow) || d < -static_cast<std::int64_t>(kWindow)) {
    return out_of_window(seq, std::move(payload));
  }
  // Any in-window packet breaks a run of strays, so a resync needs eight out-of-window numbers
  // with nothing in between.
  stray_count_ = 0;
  if (d < 0) return {};                    // late, or a copy of a delivered packet
  if (seen_.contains(seq)) return {};      // a copy of a held packet
  remember(seq);
  std::vector<Payload> out;
  if (d == 0) {
    out.push_back(std::move(payload));
    ++next_expected_;
    release_run(out);
    return out;
  }
  // For example, next_expected_ 0x1_FFFFFFFF and seq 1 give d = 2 and key 0x2_00000001, which
  // sorts after the numbers before the wrap.
  pending_.emplace(next_expected_ + static_cast<std::uint64_t>(d), std::make_pair(std::move(payload), clock_->now()));
  if (pending_.size() >= kMaxPending) {
    // Too much held: give the gaps up.
    for (auto& [key, entry] : pending_) out.push_back(std::move(entry.first));
    next_expected_ = pending_.rbegin()->first + 1;
    pending_.clear();
  }
  return out;
}

std::vector<ReorderBuffer::Payload> ReorderBuffer::out_of_window(std::uint32_t seq, Payload payload) {
  // A number follows when it lies within [-65536, 65536) of the previous stray. For example,
  // 1000000 then 1000010 gives 65546 < 131072.
  const bool follows = stray_count_ > 0 &&
                       static_cast<std::uint32_t>(seq - stray_last_ + kWindow) < 2 * kWindow;
  stray_count_ = follows ? stray_count_ + 1 : 1;
  stray_last_ = seq;
  if (stray_count_ < kResyncAfter) return {};
  // The sender's numbering really moved: hand on what is held, forget the
  // old numbers and continue from this packet.
  std::vector<Payload> out;
  for (auto& [key, entry] : pending_) out.push_back(std::move(entry.first));
  pending_.clear();
  seen_.clear();
  seen_order_.clear();
  stray_count_ = 0;
  // Raising the upper half keeps the counter moving forward even when seq is below the old low 32
  // bits. For example, 0x0_00000010 with seq 0x00500000 becomes 0x1_00500000.
  next_expected_ = ((next_expected_ >> 32) + 1) << 32 | seq;
  remember(seq);
  out.push_back(std::move(payload));
  ++next_expected_;
  return out;
}

std::vector<ReorderBuffer::Payload> ReorderBuffer::flush_expired() {
  const auto now = clock_->now();
  const auto limit = std::chrono::milliseconds(timeout_ms);
  std::vector<Payload> out;
  while (!pending_.empty()) {
    auto it = pending_.begin();
    // Age is measured from when the lowest held packet arrived. Once it has waited the timeout,
    // its gap is given up and release_run delivers what follows it.
    if (now - it->second.second < limit) break;
    out.push_back(std::move(it->second.first));
    next_expected_ = it->first + 1;
    pending_.erase(it);
    release_run(out);
  }
  return out;
}

}  // namespace quorvel::bonding
