/*
 * Serves each named value's turn through an AsyncMutex guarding that value's per-part latest
 * arrival numbers, which Turn reads and raises.
 */
#include "app/arrival_order.h"

#include <algorithm>

namespace quorvel::app {

bool ArrivalOrder::Turn::latest(std::string_view part) const {
  auto found = guard_->find(part);
  // A part with no record has not been stored yet; an equal number is this command's own store.
  return found == guard_->end() || found->second <= arrival_;
}

void ArrivalOrder::Turn::took_effect(std::string_view part) {
  auto found = guard_->find(part);
  if (found == guard_->end()) {
    guard_->emplace(std::string(part), arrival_);
  } else {
    // max keeps the number from dropping when an earlier command stores.
    found->second = std::max(found->second, arrival_);
  }
}

boost::asio::awaitable<ArrivalOrder::Turn> ArrivalOrder::turn(std::string_view value, std::uint64_t arrival) {
  if (arrival == 0) arrival = next();
  AsyncMutex<Latest>* mutex = nullptr;
  {
    // The plain mutex covers only the map lookup; the wait for the turn happens after it is
    // released.
    std::lock_guard lock(mutex_);
    auto found = values_.find(value);
    if (found == values_.end()) {
      found = values_.emplace(std::string(value), std::make_unique<AsyncMutex<Latest>>()).first;
    }
    mutex = found->second.get();
  }
  auto guard = co_await mutex->lock();
  co_return Turn(std::move(guard), arrival);
}

}  // namespace quorvel::app
