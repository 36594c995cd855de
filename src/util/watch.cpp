#include "util/watch.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace quorvel::internal {

boost::asio::awaitable<std::uint64_t> WatchCore::wait_newer(std::uint64_t seen) {
  std::uint64_t now = 0;
  auto ec = co_await park(*this, waiters_, seen, [&] {
    now = version_;
    return version_ > seen;
  });
  if (ec) throw boost::system::system_error(ec);
  if (now <= seen) {
    std::lock_guard lock(mutex());
    now = version_;
  }
  co_return now;
}

void WatchCore::bump_locked() {
  ++version_;
  // Every parked waiter has seen at most the previous version.
  waiters_.complete_all();
}

std::size_t WatchCore::waiting() const {
  std::lock_guard lock(mutex());
  return waiters_.size();
}

}  // namespace quorvel::internal
