/*
 * Implements the lock state shared by AsyncRwLock and AsyncMutex: a reader count, a writer flag
 * and one first-come queue of waiters tagged as reader or writer. The waits pass park a test that
 * takes the lock when nothing blocks it. The try and unlock paths read and change the state under
 * mutex(), and every release hands the lock on through grant_locked.
 */
#include "util/async_rw_lock.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace quorvel::internal {
namespace {

constexpr std::uint64_t kReader = 0;
constexpr std::uint64_t kWriter = 1;

void throw_if_failed(boost::system::error_code ec) {
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace

boost::asio::awaitable<void> RwLockCore::lock_shared() {
  throw_if_failed(co_await park(*this, waiters_, kReader, [this] {
    // Queued waiters go first: a reader never overtakes a waiting writer.
    if (writer_ || !waiters_.empty()) return false;
    ++readers_;
    return true;
  }));
}

boost::asio::awaitable<void> RwLockCore::lock_exclusive() {
  throw_if_failed(co_await park(*this, waiters_, kWriter, [this] {
    // A writer also needs the reader count at zero, and like a reader it queues behind any waiter.
    if (writer_ || readers_ > 0 || !waiters_.empty()) return false;
    writer_ = true;
    return true;
  }));
}

bool RwLockCore::try_lock_shared() {
  std::lock_guard lock(mutex());
  if (writer_ || !waiters_.empty()) return false;
  ++readers_;
  return true;
}

bool RwLockCore::try_lock_exclusive() {
  std::lock_guard lock(mutex());
  if (writer_ || readers_ > 0 || !waiters_.empty()) return false;
  writer_ = true;
  return true;
}

void RwLockCore::unlock_shared() {
  std::lock_guard lock(mutex());
  // Only the last reader out can let a waiter in.
  if (--readers_ == 0) grant_locked();
}

void RwLockCore::unlock_exclusive() {
  std::lock_guard lock(mutex());
  writer_ = false;
  grant_locked();
}

// Grants from the head of the queue: one writer when the lock is wholly free, or readers one after
// another until a writer or the end. The counts are set before complete(), so the woken task
// already holds the lock. E.g. queue R, R, W, R after a writer unlocks: readers_ becomes 2, W
// waits for both, and the last R stays behind W.
void RwLockCore::grant_locked() {
  while (!waiters_.empty()) {
    if (waiters_.front().tag() == kWriter) {
      if (writer_ || readers_ > 0) return;
      writer_ = true;
      waiters_.pop_front()->complete({});
      return;
    }
    if (writer_) return;
    // A run of readers at the head goes in together.
    ++readers_;
    waiters_.pop_front()->complete({});
  }
}

std::size_t RwLockCore::readers() const {
  std::lock_guard lock(mutex());
  return readers_;
}

bool RwLockCore::has_writer() const {
  std::lock_guard lock(mutex());
  return writer_;
}

std::size_t RwLockCore::waiting() const {
  std::lock_guard lock(mutex());
  return waiters_.size();
}

}  // namespace quorvel::internal
