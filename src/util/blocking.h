// Runs a blocking call (curl, an OS command, a file or name lookup) on the
// shared pool of blocking threads and resumes the awaiting coroutine on its
// own executor, so the runtime's threads never block.
//
//   Result<CommandOutput> out = co_await run_blocking([&] { return runner.run(argv); });
//
// The callable is moved onto the pool; an exception it throws is rethrown in
// the awaiting coroutine.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorvel {

// The process-wide pool for blocking calls (created on first use).
boost::asio::thread_pool& blocking_pool();

template <typename F, typename R = std::invoke_result_t<std::decay_t<F>&>>
boost::asio::awaitable<R> run_blocking(F&& fn) {
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  std::optional<Stored> result;
  std::exception_ptr failure;
  auto task = std::forward<F>(fn);
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto work = boost::asio::make_work_guard(handler);
        boost::asio::post(blocking_pool(), [&, handler = std::move(handler), work = std::move(work)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              task();
              result.emplace(true);
            } else {
              result.emplace(task());
            }
          } catch (...) {
            failure = std::current_exception();
          }
          auto ex = work.get_executor();
          boost::asio::post(ex, std::move(handler));
        });
      },
      boost::asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace quorvel
