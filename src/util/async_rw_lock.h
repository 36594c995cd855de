// AsyncRwLock<T>: a value behind an asynchronous read-write lock. Many readers
// or one writer; a waiting task yields instead of blocking its thread, and a
// guard may be held across co_await. Waiters are served first come, first
// served, and a waiting writer holds back readers that arrive after it, so
// a stream of readers cannot starve a writer.
//
//   AsyncRwLock<AppState> state;
//   {
//     auto r = co_await state.read();      // const AppState&
//     use(r->server_cache);
//   }
//   auto w = co_await state.write();       // AppState&
//   w->connection_state = ...;
//
// A wait can be cancelled (a cancellation slot, `||` with a timer): it then
// throws operation_aborted and holds nothing. The lock must outlive its
// guards and waits. Safe on a multi-threaded io_context.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <utility>

#include "util/internal/wait_list.h"

namespace quorvel {

namespace internal {

// The untyped lock state; AsyncRwLock adds the value.
class RwLockCore : public WaitOwner {
 public:
  boost::asio::awaitable<void> lock_shared();
  boost::asio::awaitable<void> lock_exclusive();
  bool try_lock_shared();
  bool try_lock_exclusive();
  void unlock_shared();
  void unlock_exclusive();

  // For tests and diagnostics.
  std::size_t readers() const;
  bool has_writer() const;
  std::size_t waiting() const;

 private:
  void after_cancel_locked() override { grant_locked(); }
  void grant_locked();

  std::size_t readers_ = 0;
  bool writer_ = false;
  WaitList waiters_;
};

}  // namespace internal

template <typename T>
class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() { unlock(); }

    const T& operator*() const { return lock_->value_; }
    const T* operator->() const { return &lock_->value_; }
    // Releases early; the guard is empty afterwards.
    void unlock() {
      if (lock_) std::exchange(lock_, nullptr)->core_.unlock_shared();
    }
    explicit operator bool() const { return lock_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~WriteGuard() { unlock(); }

    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }
    void unlock() {
      if (lock_) std::exchange(lock_, nullptr)->core_.unlock_exclusive();
    }
    explicit operator bool() const { return lock_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_;
  };

  template <typename... Args>
  explicit AsyncRwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<ReadGuard> read() {
    co_await core_.lock_shared();
    co_return ReadGuard(this);
  }
  boost::asio::awaitable<WriteGuard> write() {
    co_await core_.lock_exclusive();
    co_return WriteGuard(this);
  }
  // Without waiting: an empty optional when the lock is not free for it now.
  std::optional<ReadGuard> try_read() {
    if (!core_.try_lock_shared()) return std::nullopt;
    return ReadGuard(this);
  }
  std::optional<WriteGuard> try_write() {
    if (!core_.try_lock_exclusive()) return std::nullopt;
    return WriteGuard(this);
  }

  const internal::RwLockCore& core() const { return core_; }

 private:
  internal::RwLockCore core_;
  T value_;
};

}  // namespace quorvel
