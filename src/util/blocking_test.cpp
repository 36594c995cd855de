#include "util/blocking.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <latch>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <stdexcept>
#include <string>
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

// The caller may drop the last owner of what the callable captured as soon
// as it resumes (its test fixture, its socket): by then the pool thread must
// have released its copy, or that object dies on the pool thread later.
TEST(RunBlockingTest, WhatTheCallableCapturedIsReleasedBeforeTheCallerResumes) {
  struct Capture {
    explicit Capture(const std::atomic<bool>* resumed, std::atomic<int>* late) : resumed(resumed), late(late) {}
    ~Capture() {
      if (resumed->load()) late->fetch_add(1);
    }
    const std::atomic<bool>* resumed;
    std::atomic<int>* late;
  };
  std::atomic<int> late{0};
  asio::io_context io;
  for (int round = 0; round < 500; ++round) {
    std::atomic<bool> resumed{false};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto held = std::make_shared<Capture>(&resumed, &late);
          auto call = [held] { return 1; };
          held.reset();
          co_await run_blocking(BlockingKind::System, std::move(call));
          resumed.store(true);
        },
        asio::detached);
    io.restart();
    io.run();
    // A copy still on the pool thread would be released about now.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  EXPECT_EQ(late.load(), 0);
}

// Each call resumes on a strand that nothing else holds; the context goes
// right after its run() returns. The pool thread must have released every
// copy of that strand by then (ASan finds the strand freed under it when not).
TEST(RunBlockingTest, ShortLivedStrandContextsOutliveNothing) {
  for (int round = 0; round < 200; ++round) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    int got = 0;
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
          auto call = [] { return 7; };
          got = co_await run_blocking(BlockingKind::Network, call);
        },
        asio::detached);
    io.run();
    ASSERT_EQ(got, 7);
  }
}

// A context torn down while a call still runs: the call ends later on its
// pool thread without touching the context, and its result is dropped.
TEST(RunBlockingTest, ContextMayGoWhileACallRuns) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::latch started(1);
  bool resumed = false;
  const auto before = blocking_calls_in_flight();
  {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    asio::co_spawn(
        strand,
        [&, released]() -> asio::awaitable<void> {
          auto call = [&started, released] {
            started.count_down();
            released.wait();
            return std::string(100, 'x');
          };
          auto text = co_await run_blocking(BlockingKind::Files, call);
          resumed = !text.empty();
        },
        asio::detached);
    std::thread runner([&] { io.run(); });
    started.wait();
    io.stop();
    runner.join();
  }
  release.set_value();
  while (blocking_calls_in_flight() > before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(resumed);
}

// Stalled network calls, more than that pool has threads, do not hold up an
// OS command: it completes while every one of them is provably still waiting.
TEST(RunBlockingTest, StalledNetworkCallsDoNotHoldUpSystemWork) {
  constexpr int kStalled = 40;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> network_done{0};
  std::atomic<int> network_started{0};
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  for (int i = 0; i < kStalled; ++i) {
    asio::co_spawn(
        io,
        [&, released]() -> asio::awaitable<void> {
          auto call = [&network_started, released] {
            network_started.fetch_add(1);
            released.wait();
          };
          co_await run_blocking(BlockingKind::Network, call);
          network_done.fetch_add(1);
        },
        asio::detached);
  }
  std::thread runner([&] { io.run(); });
  while (network_started.load() < 8) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto system_call = asio::co_spawn(
      io,
      []() -> asio::awaitable<int> {
        auto call = [] { return 3; };
        co_return co_await run_blocking(BlockingKind::System, call);
      },
      asio::use_future);
  EXPECT_EQ(system_call.get(), 3);
  EXPECT_EQ(network_done.load(), 0);
  release.set_value();
  while (network_done.load() < kStalled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  guard.reset();
  runner.join();
}

}  // namespace
}  // namespace quorvel
