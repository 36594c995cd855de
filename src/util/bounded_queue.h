// BoundedQueue<T>: a multi-producer, multi-consumer queue of at most
// `capacity` values between tasks. A full queue makes `push` wait and an
// empty one makes `pop` wait; `close` ends it: pushes fail from then on and
// `pop` hands out what is still queued, then nullopt.
//
//   BoundedQueue<Datagram> queue(8192);
//   if (!queue.try_push(std::move(d))) ++dropped;    // never waits
//   while (auto d = co_await queue.pop()) handle(*d);
//   queue.close();
//
// Values leave in arrival order. A cancelled wait throws operation_aborted
// and has taken (or queued) nothing. The queue must outlive its waits. (Asio's concurrent_channel
// drops buffered values on close, which would lose the tail of a stream.)
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "util/internal/wait_list.h"

namespace quorvel {

template <typename T>
class BoundedQueue : private internal::WaitOwner {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Queues `value` when there is room; false when full or closed.
  bool try_push(T value) {
    std::lock_guard lock(mutex());
    return push_locked(value);
  }

  // Waits for room. False when the queue is (or gets) closed; the value is
  // then dropped.
  boost::asio::awaitable<bool> push(T value) {
    PushSlot slot{&value, false};
    bool closed = false;
    auto ec = co_await internal::park(*this, pushers_, reinterpret_cast<std::uintptr_t>(&slot), [&] {
      if (closed_) return closed = true;
      return slot.queued = push_locked(value);
    });
    if (ec) throw boost::system::system_error(ec);
    co_return slot.queued && !closed;
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex());
    return pop_locked();
  }

  // The next value; nullopt once the queue is closed and empty.
  //
  // A push only wakes a waiting pop; the pop takes the value itself when it
  // resumes. So a pop cancelled after its wake-up (it lost a `||` to a timer
  // at the same moment) leaves the value queued and passes the wake-up on,
  // instead of returning it into a discarded result. Run such a `||` on a
  // strand, or use `pop_for`, which decides between value and timeout inside
  // the queue.
  boost::asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      std::optional<T> out;
      auto ec = co_await internal::park(*this, poppers_, 0, [&] {
        out = pop_locked();
        return out.has_value() || closed_;
      });
      if (ec) throw boost::system::system_error(ec);
      if (out.has_value()) co_return out;
      // Woken by a push or by close: take (or learn of the close) anew,
      // unless this pop was cancelled meanwhile.
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) {
        pass_wakeup();
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
      {
        std::lock_guard lock(mutex());
        out = pop_locked();
        if (out.has_value() || closed_) co_return out;
      }
    }
  }

  // The next value, waiting at most `timeout`; nullopt when none came in
  // time or the queue is closed and empty. A value is either returned or
  // stays queued, never lost to the timeout.
  boost::asio::awaitable<std::optional<T>> pop_for(std::chrono::steady_clock::duration timeout) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (auto out = try_pop()) co_return out;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
    // The wait takes nothing, so losing it to the timer loses nothing; the
    // value is taken below either way.
    co_await (wait_nonempty() || timer.async_wait(boost::asio::use_awaitable));
    co_return try_pop();
  }

  void close() {
    std::lock_guard lock(mutex());
    closed_ = true;
    // Waiting poppers imply an empty queue; they get nullopt. Waiting pushers
    // get false.
    poppers_.complete_all();
    pushers_.complete_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex());
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex());
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  struct PushSlot {
    T* value;
    bool queued;
  };

  bool push_locked(T& value) {
    if (closed_) return false;
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    // A waiting pop is only woken; it takes the value when it runs.
    if (!poppers_.empty()) poppers_.pop_front()->complete({});
    return true;
  }

  // Completes once a value is queued or the queue is closed; takes nothing.
  boost::asio::awaitable<void> wait_nonempty() {
    auto ec = co_await internal::park(*this, poppers_, 0, [&] { return !items_.empty() || closed_; });
    if (ec) throw boost::system::system_error(ec);
  }

  // A woken pop that gives up hands its wake-up to the next waiting one.
  void pass_wakeup() {
    std::lock_guard lock(mutex());
    if ((!items_.empty() || closed_) && !poppers_.empty()) poppers_.pop_front()->complete({});
  }

  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    // The freed place goes to the longest-waiting pusher.
    if (!pushers_.empty()) {
      auto waiter = pushers_.pop_front();
      auto* slot = reinterpret_cast<PushSlot*>(waiter->tag());
      items_.push_back(std::move(*slot->value));
      slot->queued = true;
      waiter->complete({});
    }
    return out;
  }

  const std::size_t capacity_;
  bool closed_ = false;
  std::deque<T> items_;
  internal::WaitList poppers_;
  internal::WaitList pushers_;
};

}  // namespace quorvel
