// The parking place shared by the async primitives (locks, watch, queue,
// manual clock): a coroutine that cannot go on parks a Waiter in its owner's
// WaitList and is resumed, on its own executor, when the owner completes it
// or when its cancellation slot fires.
//
//   // Inside an owner (a class deriving from WaitOwner):
//   auto ec = co_await internal::park(*this, waiters_, tag, [&] { return try_take_locked(); });
//   if (ec) throw boost::system::system_error(ec);   // cancelled: nothing was taken
//
// Every list of an owner is guarded by the owner's one std::mutex. Completions
// are always posted, never run inline, so an owner may complete waiters while
// it holds its mutex. The owner must outlive the waits parked on it; a
// completed wait no longer needs it (the first waiter to resume may destroy
// the owner).
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace quorvel::internal {

// A non-owning reference to a callable, for callbacks that run inside a call.
template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
  FunctionRef(F&& fn)
      : object_(const_cast<void*>(static_cast<const void*>(&fn))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

class WaitList;

// The object whose state the waiters wait on.
class WaitOwner {
 public:
  virtual ~WaitOwner() = default;
  std::mutex& mutex() const { return *mutex_; }
  // The same mutex, shared with parked waiters, whose completions and
  // cancellations may run after the owner is gone.
  const std::shared_ptr<std::mutex>& shared_mutex() const { return mutex_; }

 protected:
  friend class WaitList;
  friend struct CancelWait;
  // Runs under the mutex after a waiter left a list by cancellation, so the
  // owner can pass on what that waiter blocked (a writer at the head of a
  // lock's queue, a wake-up a queue reader will no longer use).
  virtual void after_cancel_locked() {}

 private:
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
};

class ParkedWaiters;

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  Waiter(std::uint64_t tag, Handler handler, boost::asio::any_io_executor executor,
         boost::asio::cancellation_slot slot, WaitOwner* owner, WaitList* list)
      : tag_(tag), handler_(std::move(handler)), executor_(std::move(executor)), slot_(slot),
        list_(list), mutex_(owner->shared_mutex()) {}
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // What the waiter waits for, in the owner's terms (reader or writer, a
  // version, a deadline).
  std::uint64_t tag() const { return tag_; }

  // Resumes the waiting coroutine with `ec` on its executor. Called once,
  // under the owner's mutex, after the waiter left its list.
  void complete(boost::system::error_code ec);
  // Still in its owner's list (guarded by the owner's mutex).
  bool parked() const { return parked_; }

 private:
  friend class ParkedWaiters;
  friend boost::asio::awaitable<boost::system::error_code> park(WaitOwner&, WaitList&, std::uint64_t,
                                                                FunctionRef<bool()>);

  std::uint64_t tag_;
  Handler handler_;
  boost::asio::any_io_executor executor_;  // keeps its context's work count up
  boost::asio::cancellation_slot slot_;
  WaitList* list_;    // valid while parked
  std::shared_ptr<std::mutex> mutex_;
  bool parked_ = true;
  // The parked waiters of the executor's context, which drops the waiting
  // coroutines when the context shuts down (so a coroutine that waits on an
  // object it co-owns does not keep itself alive). Guarded by the owner's
  // mutex.
  ParkedWaiters* registry_ = nullptr;
};

using WaiterPtr = std::shared_ptr<Waiter>;

// FIFO of parked waiters. Used only under the owner's mutex.
class WaitList {
 public:
  bool empty() const { return waiters_.empty(); }
  std::size_t size() const { return waiters_.size(); }
  const Waiter& front() const { return *waiters_.front(); }
  WaiterPtr pop_front();
  void push_back(WaiterPtr waiter) { waiters_.push_back(std::move(waiter)); }
  bool remove(const Waiter* waiter);
  // Completes every waiter with success and empties the list.
  void complete_all();
  // Completes with success, and removes, each waiter for which `pred` holds.
  void complete_if(FunctionRef<bool(const Waiter&)> pred);

 private:
  std::list<WaiterPtr> waiters_;
};

// Suspends the calling coroutine until the owner completes it. `go_now` runs
// under the owner's mutex first: when it returns true the caller goes on at
// once (it has already taken what it waited for); otherwise a waiter tagged
// `tag` is parked at the end of `list`. Returns success, or
// operation_aborted when the coroutine's cancellation slot fired first (the
// waiter then left the list and took nothing).
boost::asio::awaitable<boost::system::error_code> park(WaitOwner& owner, WaitList& list, std::uint64_t tag,
                                                       FunctionRef<bool()> go_now);

}  // namespace quorvel::internal
