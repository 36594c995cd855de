// The proxy watchdog: while ad blocking is on, checks every 30 s whether
// the proxy server task is still running. When it has ended, the system
// proxy would send every browser to a dead port, so the watchdog switches
// it off at once; after three checks in a row find the task ended it stops
// watching. Nothing restarts the proxy.
//
//   co_spawn(executor, run_proxy_watchdog(probe, system_proxy_active,
//                                         [targets] { emergency_disable_proxy(targets); }), detached);
//
// The watchdog knows the proxy task only through `probe`, which answers
// whether there is a task and whether it has finished (the service reads
// its task slot under the slot's lock). The watchdog ends by itself at its
// first check after a crash hook ran (panic_flag), or is stopped by
// cancelling the coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "util/clock.h"

namespace quorvel::adblock {

enum class ProxyTaskStatus { None, Running, Finished };
using ProxyTaskProbe = std::function<boost::asio::awaitable<ProxyTaskStatus>()>;

struct ProxyWatchdogOptions {
  std::chrono::nanoseconds period{std::chrono::seconds(30)};
  std::uint32_t failure_limit = 3;
  // Null: the system clock.
  std::shared_ptr<Clock> clock;
};

// `emergency_disable` runs on the blocking pool (it runs OS tools).
boost::asio::awaitable<void> run_proxy_watchdog(ProxyTaskProbe probe,
                                                std::shared_ptr<std::atomic<bool>> system_proxy_active,
                                                std::function<void()> emergency_disable,
                                                ProxyWatchdogOptions options = {});

}  // namespace quorvel::adblock
