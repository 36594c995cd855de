#include "util/blocking.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <stdexcept>
#include <thread>

namespace quorvel {
namespace {

namespace asio = boost::asio;

TEST(RunBlockingTest, RunsOffTheRuntimeAndResumesOnIt) {
  asio::io_context io;
  std::thread::id runtime_thread, worker_thread, resumed_thread;
  auto future = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<int> {
        runtime_thread = std::this_thread::get_id();
        int v = co_await run_blocking([&] {
          worker_thread = std::this_thread::get_id();
          return 41;
        });
        resumed_thread = std::this_thread::get_id();
        co_return v + 1;
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(future.get(), 42);
  EXPECT_NE(worker_thread, runtime_thread);
  EXPECT_EQ(resumed_thread, runtime_thread);
}

TEST(RunBlockingTest, ExceptionsReachTheAwaiter) {
  asio::io_context io;
  auto future = asio::co_spawn(
      io, []() -> asio::awaitable<void> { co_await run_blocking([] { throw std::runtime_error("boom"); }); },
      asio::use_future);
  io.run();
  EXPECT_THROW(future.get(), std::runtime_error);
}

}  // namespace
}  // namespace quorvel
