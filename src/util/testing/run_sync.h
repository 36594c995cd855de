// Test support: runs one awaitable to completion on an io_context and returns
// its value (an exception it throws is rethrown in the caller).
//
//   Result<AuthUser> user = testing::run_sync(client.get_user(token));
//   testing::run_sync(io, loop.stop());   // on a context the test set up
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorvel::testing {

template <typename T>
T run_sync(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  // Results are often not default-constructible, so the value is kept in an
  // optional rather than passed through co_spawn's completion handler.
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> out{};
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(task);
        } else {
          out.emplace(co_await std::move(task));
        }
      },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

template <typename T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return run_sync(io, std::move(task));
}

}  // namespace quorvel::testing
