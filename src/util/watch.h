// Watch<T>: a value that tasks can wait on for changes. `set` stores a new
// value and wakes every waiter; each change bumps a version, so a waiter
// that compares versions never misses a change made between its last read
// and its wait.
//
//   auto stop = std::make_shared<Watch<bool>>(false);
//   auto rx = stop->subscribe();            // the current version counts as seen
//   while (!rx.get()) {
//     auto r = co_await (rx.changed() || socket.async_receive(buf, use_awaitable));
//     ...
//   }
//   stop->set(true);                        // from any thread
//
// `changed_since(v)` changes no state, so it is safe in `||` and under any
// cancellation: when the other branch wins, nothing is consumed and the next
// wait sees the change. A Receiver marks a version seen only when its own
// `changed()` or `get()` returns it. A cancelled wait throws
// operation_aborted. The watch must outlive its waits (hold it through a
// std::shared_ptr).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "util/internal/wait_list.h"

namespace quorvel {

namespace internal {

class WatchCore : public WaitOwner {
 public:
  // Completes once the version exceeds `seen`; returns the version then.
  boost::asio::awaitable<std::uint64_t> wait_newer(std::uint64_t seen);
  // Under the mutex: a new value was stored.
  void bump_locked();
  std::uint64_t version_locked() const { return version_; }
  std::size_t waiting() const;

 private:
  std::uint64_t version_ = 0;
  WaitList waiters_;
};

}  // namespace internal

template <typename T>
class Watch : public std::enable_shared_from_this<Watch<T>> {
 public:
  class Receiver {
   public:
    // The current value; its version counts as seen from now on.
    T get() {
      std::lock_guard lock(watch_->core_.mutex());
      seen_ = watch_->core_.version_locked();
      return watch_->value_;
    }
    bool has_changed() const { return watch_->version() > seen_; }
    // Waits for a `set` after the last version this receiver saw, marks it
    // seen and returns its value.
    boost::asio::awaitable<T> changed() {
      seen_ = co_await watch_->core_.wait_newer(seen_);
      co_return get();
    }
    std::uint64_t seen_version() const { return seen_; }

   private:
    friend class Watch;
    Receiver(std::shared_ptr<Watch> watch, std::uint64_t seen) : watch_(std::move(watch)), seen_(seen) {}
    std::shared_ptr<Watch> watch_;
    std::uint64_t seen_;
  };

  explicit Watch(T initial) : value_(std::move(initial)) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Stores `value` and wakes every waiter. Callable from any thread.
  void set(T value) {
    std::lock_guard lock(core_.mutex());
    value_ = std::move(value);
    core_.bump_locked();
  }
  T get() const {
    std::lock_guard lock(core_.mutex());
    return value_;
  }
  // 0 for the initial value, one more for every `set`.
  std::uint64_t version() const {
    std::lock_guard lock(core_.mutex());
    return core_.version_locked();
  }
  // Completes once version() > `seen`; returns the current version. Changes
  // nothing, so losing it to another branch of `||` loses no change.
  boost::asio::awaitable<std::uint64_t> changed_since(std::uint64_t seen) { return core_.wait_newer(seen); }

  // Waits until `pred(value)` holds and returns that value.
  template <typename Pred>
  boost::asio::awaitable<T> wait_until(Pred pred) {
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lock(core_.mutex());
        if (pred(value_)) co_return value_;
        seen = core_.version_locked();
      }
      co_await core_.wait_newer(seen);
    }
  }

  // A receiver that has seen the current version. The watch must be owned
  // by a std::shared_ptr.
  Receiver subscribe() { return Receiver(this->shared_from_this(), version()); }

  std::size_t waiting() const { return core_.waiting(); }

 private:
  mutable internal::WatchCore core_;
  T value_;
};

}  // namespace quorvel
