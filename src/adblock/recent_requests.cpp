/*
 * Keeps a fixed ring of recent requests: note overwrites the next slot and wraps around, and
 * snapshot copies the ring out oldest first.
 */
#include "adblock/recent_requests.h"

#include <algorithm>

namespace quorvel::adblock {

// A capacity of 0 becomes 1, so the ring always has a slot to write.
RecentRequests::RecentRequests(std::size_t capacity) : ring_(std::max<std::size_t>(capacity, 1)) {}

void RecentRequests::note(std::string_view url, std::string_view source_url, std::string_view request_type) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  // snapshot holds the same lock, so a note made during a snapshot is dropped too.
  if (!lock) return;
  // Assigning into the slot's strings reuses their storage once the ring
  // has gone round.
  Entry& slot = ring_[next_];
  slot.url.assign(url);
  slot.source_url.assign(source_url);
  slot.request_type.assign(request_type);
  if (++next_ == ring_.size()) {
    next_ = 0;
    full_ = true;
  }
}

std::vector<RecentRequests::Entry> RecentRequests::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<Entry> out;
  // Once the ring is full, the oldest entry sits at next_. With 3 slots and u0 to u6 noted, the
  // ring holds u6, u4, u5 with next_ 1, which gives u4, u5, u6.
  if (full_) out.insert(out.end(), ring_.begin() + static_cast<std::ptrdiff_t>(next_), ring_.end());
  out.insert(out.end(), ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(next_));
  return out;
}

}  // namespace quorvel::adblock
