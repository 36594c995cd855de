// Test support: runs one awaitable to completion on a private io_context and
// returns its value (an exception it throws is rethrown).
//
//   Result<AuthUser> user = testing::run_sync(client.get_user(token));
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace quorvel::testing {

template <typename T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context ctx;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) { failure = e; });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace quorvel::testing
