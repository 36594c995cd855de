// Test support: waiting for what a test awaits (a datagram on loopback, a
// task's end, a counter) instead of for a fixed time. A loaded machine (CI
// on two cores, every suite at once) may take far longer than usual for
// any of it, so each wait has a generous deadline and ends as soon as the
// awaited thing is there.
//
//   ASSERT_TRUE(testing::eventually([&] { return loop.written().size() == 3; }));
//   ASSERT_TRUE(testing::run_until(io, [&] { return queue->size() == 2; }));
//   ASSERT_TRUE(testing::socket_error_arrives(socket.native_handle()));
#pragma once

#include <poll.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

#include "util/testing/time_scale.h"

namespace quorvel::testing {

inline constexpr std::chrono::milliseconds kGenerousWait{10000};

// Polls `done` (from this thread, every 2 ms) until it holds or `limit` has
// passed (the default: kGenerousWait times the run's time scale); returns
// its last answer.
template <typename Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = scaled(kGenerousWait)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// Runs `io`'s handlers on this thread until `done` holds or `limit` has
// passed; returns its last answer. For tasks a test drives on a context of
// its own.
template <typename Pred>
bool run_until(boost::asio::io_context& io, Pred done, std::chrono::milliseconds limit = scaled(kGenerousWait)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return done();
    // Short slices, so that `done` is looked at again while nothing runs.
    io.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(5)));
    if (io.stopped()) io.restart();
  }
  return true;
}

// Waits until the kernel has put an error on the socket `fd` (for a
// connected UDP socket, the "port unreachable" that a datagram to a closed
// port brings back), without taking it: the next call on the socket fails
// with it. False when none came within `limit`.
inline bool socket_error_arrives(int fd, std::chrono::milliseconds limit = scaled(kGenerousWait)) {
  pollfd waiting{.fd = fd, .events = 0, .revents = 0};
  return ::poll(&waiting, 1, static_cast<int>(limit.count())) == 1 && (waiting.revents & POLLERR) != 0;
}

}  // namespace quorvel::testing
