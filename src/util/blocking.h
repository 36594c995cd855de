// Runs a blocking call (curl, an OS command, a file or name lookup) on a pool
// of blocking threads and resumes the awaiting coroutine on its own executor,
// so the runtime's threads never block.
//
//   Result<HttpResponse> r = co_await run_blocking(BlockingKind::Network, [&] { return curl_call(); });
//   Status s = co_await run_blocking(BlockingKind::System, [&] { return runner.run(argv); });
//
// Each kind of work has a pool of its own, so that stalled backend calls
// (each may wait many seconds) never hold up the route and DNS commands of
// the tunnel or the clean-up at quit. The pools are never joined: a call
// still running when the process ends does not delay its exit (see
// `blocking_calls_in_flight`).
//
// The callable is moved onto the pool; an exception it throws is rethrown in
// the awaiting coroutine. The pool thread never holds a copy of the caller's
// executor once the caller may resume: the completion is registered with the
// caller's execution context, which destroys it itself when it is torn down
// first, so a context (and its strands) may go away while a call still runs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace quorvel {

enum class BlockingKind {
  Network,  // backend calls, downloads, name lookups
  System,   // OS commands and calls: adapter, routes, DNS, proxy, firewall
  Files,    // file and other short local work
};

// The process-wide pool of `kind` (created on first use, never destroyed).
boost::asio::thread_pool& blocking_pool(BlockingKind kind);

// Blocking calls started and not yet returned, over all pools.
std::size_t blocking_calls_in_flight();

namespace detail {

// The blocking calls of one execution context waiting for their result.
class BlockingCompletions : public boost::asio::execution_context::service {
 public:
  struct Entry {
    virtual ~Entry() = default;
    // Posts the caller's completion to its executor.
    virtual void complete() = 0;
  };
  struct Gate {
    std::mutex mutex;
    bool open = true;
    std::uint64_t next = 0;
    std::unordered_map<std::uint64_t, std::unique_ptr<Entry>> pending;
  };

  static inline boost::asio::execution_context::id id;

  explicit BlockingCompletions(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context), gate_(std::make_shared<Gate>()) {}

  const std::shared_ptr<Gate>& gate() const { return gate_; }

  // On a pool thread: completes entry `key` unless its context is gone. The
  // gate stays locked until every executor copy is released, so the context
  // cannot be torn down in between.
  static void finish(const std::shared_ptr<Gate>& gate, std::uint64_t key) {
    std::lock_guard lock(gate->mutex);
    if (!gate->open) return;
    auto found = gate->pending.find(key);
    if (found == gate->pending.end()) return;
    std::unique_ptr<Entry> entry = std::move(found->second);
    gate->pending.erase(found);
    entry->complete();
    entry.reset();
  }

 private:
  void shutdown() override {
    std::lock_guard lock(gate_->mutex);
    gate_->open = false;
    // A call still running may use what its waiting coroutine holds (the
    // request it was given, say), so the coroutine is not destroyed: it is
    // kept, unreachable for good, until the process ends.
    for (auto& [key, entry] : gate_->pending) abandon(std::move(entry));
    gate_->pending.clear();
  }

  static void abandon(std::unique_ptr<Entry> entry);

  std::shared_ptr<Gate> gate_;
};

template <typename Handler>
class BlockingEntry final : public BlockingCompletions::Entry {
 public:
  explicit BlockingEntry(Handler handler)
      : work_(boost::asio::make_work_guard(handler)), handler_(std::move(handler)) {}
  void complete() override {
    // The work guard travels with the handler and is released on the
    // caller's executor, after the handler ran.
    auto executor = work_.get_executor();
    boost::asio::post(executor, [handler = std::move(handler_), work = std::move(work_)]() mutable {
      std::move(handler)();
    });
  }

 private:
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
  Handler handler_;
};

void note_blocking_call_started();
void note_blocking_call_ended();

}  // namespace detail

template <typename F, typename R = std::invoke_result_t<std::decay_t<F>&>>
boost::asio::awaitable<R> run_blocking(BlockingKind kind, F&& fn) {
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  // Shared with the pool thread: the awaiting coroutine may be destroyed
  // (its context torn down) while the call still runs.
  struct Job {
    explicit Job(std::decay_t<F> f) : task(std::move(f)) {}
    std::optional<std::decay_t<F>> task;
    std::optional<Stored> result;
    std::exception_ptr failure;
  };
  auto job = std::make_shared<Job>(std::forward<F>(fn));
  auto initiate = [&](auto handler) {
    using Handler = decltype(handler);
    auto executor = boost::asio::get_associated_executor(handler);
    auto& context = boost::asio::query(executor, boost::asio::execution::context);
    auto gate = boost::asio::use_service<detail::BlockingCompletions>(context).gate();
    std::uint64_t key = 0;
    {
      std::lock_guard lock(gate->mutex);
      key = gate->next++;
      gate->pending.emplace(key, std::make_unique<detail::BlockingEntry<Handler>>(std::move(handler)));
    }
    detail::note_blocking_call_started();
    boost::asio::post(blocking_pool(kind), [job, gate = std::move(gate), key]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          (*job->task)();
          job->result.emplace(true);
        } else {
          job->result.emplace((*job->task)());
        }
      } catch (...) {
        job->failure = std::current_exception();
      }
      // What the callable captured is released here, before the caller
      // resumes: otherwise this thread could drop the last owner of an
      // object (a socket, say) after its caller and its context are gone.
      try {
        job->task.reset();
      } catch (...) {
        if (!job->failure) job->failure = std::current_exception();
      }
      job.reset();
      detail::note_blocking_call_ended();
      detail::BlockingCompletions::finish(gate, key);
    });
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(initiate,
                                                                                      boost::asio::use_awaitable);
  if (job->failure) std::rethrow_exception(job->failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*job->result);
}

// Short local work on the files pool.
template <typename F, typename R = std::invoke_result_t<std::decay_t<F>&>>
boost::asio::awaitable<R> run_blocking(F&& fn) {
  return run_blocking(BlockingKind::Files, std::forward<F>(fn));
}

}  // namespace quorvel
