// The clean-up at the end of the process: after Quit, SIGINT or SIGTERM the
// tunnel is taken down and ad blocking switched off, so that the machine is
// left as it was. Each step runs as its own task on a private runtime, all
// at once; the whole clean-up is given a time limit so a hung step cannot
// keep the process alive.
//
//   bool finished = run_cleanup_within({disconnect_tunnel, stop_adblock}, std::chrono::seconds(5));
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <vector>

namespace quorvel::app {

using CleanupStep = std::function<boost::asio::awaitable<void>()>;

inline constexpr std::chrono::seconds kCleanupLimit{5};

// True when every step ended (normally or by an exception, which is logged)
// within `limit`. On a time-out the steps are abandoned and left to the end
// of the process.
bool run_cleanup_within(std::vector<CleanupStep> steps, std::chrono::milliseconds limit);

// Ends the process with `status` at once, after flushing the output streams,
// without the destructors of static objects: after a clean-up that ran out of
// time, a step may still hold a thread of the shared blocking pool, and the
// pool's destructor would wait for that thread and keep the process alive.
[[noreturn]] void exit_now(int status);

}  // namespace quorvel::app
