// AsyncMutex<T>: a value behind an asynchronous mutex. One task at a time;
// waiting tasks yield instead of blocking their thread and are served first
// come, first served; the guard may be held across co_await.
//
//   AsyncMutex<PkceMap> pkce;
//   auto map = co_await pkce.lock();
//   map->insert_or_assign(challenge, verifier);
//
// A wait can be cancelled; it then throws operation_aborted and holds
// nothing. The mutex must outlive its guards and waits.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>

#include "util/async_rw_lock.h"

namespace quorvel {

template <typename T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    T& operator*() const { return mutex_->value_; }
    T* operator->() const { return &mutex_->value_; }
    void unlock() {
      if (mutex_) std::exchange(mutex_, nullptr)->core_.unlock_exclusive();
    }
    explicit operator bool() const { return mutex_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_;
  };

  template <typename... Args>
  explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock() {
    co_await core_.lock_exclusive();
    co_return Guard(this);
  }
  std::optional<Guard> try_lock() {
    if (!core_.try_lock_exclusive()) return std::nullopt;
    return Guard(this);
  }

 private:
  // A mutex is the exclusive half of the read-write lock.
  internal::RwLockCore core_;
  T value_;
};

}  // namespace quorvel
