#include "util/watch.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace quorvel::internal {

namespace {
// Where a parked waiter receives the version that woke it, so it need not
// touch the watch again once resumed (an earlier waiter may have dropped it).
struct VersionSlot {
  std::uint64_t now = 0;
};
}  // namespace

boost::asio::awaitable<std::uint64_t> WatchCore::wait_newer(std::uint64_t seen) {
  VersionSlot slot;
  auto ec = co_await park(*this, waiters_, reinterpret_cast<std::uintptr_t>(&slot), [&] {
    slot.now = version_;
    return version_ > seen;
  });
  if (ec) throw boost::system::system_error(ec);
  co_return slot.now;
}

void WatchCore::bump_locked() {
  ++version_;
  // Every parked waiter has seen at most the previous version.
  const std::uint64_t now = version_;
  waiters_.complete_if([now](const Waiter& w) {
    reinterpret_cast<VersionSlot*>(w.tag())->now = now;
    return true;
  });
}

std::size_t WatchCore::waiting() const {
  std::lock_guard lock(mutex());
  return waiters_.size();
}

}  // namespace quorvel::internal
