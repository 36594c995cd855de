#include "util/internal/wait_list.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <unordered_map>
#include <vector>

namespace quorvel::internal {

namespace asio = boost::asio;
using boost::system::error_code;

// Every waiter parked by coroutines of one execution context. On shutdown
// it takes the waiters out of their lists and destroys their handlers,
// which destroys the coroutine frames, as Asio does with its own pending
// operations.
class ParkedWaiters : public asio::execution_context::service {
 public:
  using key_type = ParkedWaiters;
  static asio::execution_context::id id;

  explicit ParkedWaiters(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(const WaiterPtr& waiter) {
    std::lock_guard lock(mutex_);
    waiters_.emplace(waiter.get(), waiter);
  }
  void remove(Waiter* waiter) {
    std::lock_guard lock(mutex_);
    waiters_.erase(waiter);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Waiter>> parked;
    {
      std::lock_guard lock(mutex_);
      for (auto& [raw, weak] : waiters_) parked.push_back(weak);
      waiters_.clear();
    }
    for (auto& weak : parked) {
      WaiterPtr waiter = weak.lock();
      if (!waiter) continue;
      // (any_completion_handler's move assignment wraps instead of moving.)
      std::optional<Waiter::Handler> handler;
      {
        std::lock_guard lock(*waiter->mutex_);
        waiter->registry_ = nullptr;
        if (!waiter->parked_ || !waiter->list_->remove(waiter.get())) continue;
        waiter->parked_ = false;
        handler.emplace(std::move(waiter->handler_));
        waiter->slot_.clear();
        waiter->executor_ = {};
      }
      // Outside the owner's mutex: the frame's destructors may release locks.
      handler.reset();
    }
  }

  std::mutex mutex_;
  std::unordered_map<Waiter*, std::weak_ptr<Waiter>> waiters_;
};

asio::execution_context::id ParkedWaiters::id;

Waiter::~Waiter() {
  if (registry_ != nullptr) registry_->remove(this);
}

void Waiter::complete(error_code ec) {
  if (registry_ != nullptr) {
    registry_->remove(this);
    registry_ = nullptr;
  }
  parked_ = false;
  asio::post(executor_, [handler = std::move(handler_), slot = slot_, mutex = mutex_, ec]() mutable {
    {
      // The cancellation handler runs under the owner's mutex; clearing the
      // slot under it too means it is never destroyed while it runs.
      std::lock_guard lock(*mutex);
      slot.clear();
    }
    std::move(handler)(ec);
  });
  executor_ = {};
}

WaiterPtr WaitList::pop_front() {
  WaiterPtr waiter = std::move(waiters_.front());
  waiters_.pop_front();
  return waiter;
}

bool WaitList::remove(const Waiter* waiter) {
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->get() == waiter) {
      waiters_.erase(it);
      return true;
    }
  }
  return false;
}

void WaitList::complete_all() {
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& waiter : waiters) waiter->complete({});
}

void WaitList::complete_if(FunctionRef<bool(const Waiter&)> pred) {
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (pred(**it)) {
      (*it)->complete({});
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
}

// Installed in the coroutine's cancellation slot while its waiter is parked.
struct CancelWait {
  std::weak_ptr<Waiter> waiter;
  std::shared_ptr<std::mutex> mutex;
  WaitOwner* owner;
  WaitList* list;

  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    std::lock_guard lock(*mutex);
    WaiterPtr parked = waiter.lock();
    // Already completed by the owner: the grant stands (and the owner may
    // be gone).
    if (!parked || !parked->parked() || !list->remove(parked.get())) return;
    parked->complete(asio::error::operation_aborted);
    owner->after_cancel_locked();
  }
};

asio::awaitable<error_code> park(WaitOwner& owner, WaitList& list, std::uint64_t tag, FunctionRef<bool()> go_now) {
  {
    std::lock_guard lock(owner.mutex());
    if (go_now()) co_return error_code{};
  }
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(error_code)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        std::unique_lock lock(owner.mutex());
        if (go_now()) {
          lock.unlock();
          asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(error_code{}); });
          return;
        }
        auto& registry = asio::use_service<ParkedWaiters>(asio::query(executor, asio::execution::context));
        auto waiter = std::make_shared<Waiter>(tag, Waiter::Handler(std::move(handler)), asio::any_io_executor(executor),
                                               slot, &owner, &list);
        registry.add(waiter);
        waiter->registry_ = &registry;
        // Installed before the waiter is visible, so no completion can race it.
        if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{waiter, owner.shared_mutex(), &owner, &list});
        list.push_back(std::move(waiter));
      },
      token);
  co_return ec;
}

}  // namespace quorvel::internal
