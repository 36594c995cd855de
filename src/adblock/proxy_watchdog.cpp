/*
 * Watches the proxy server task from a coroutine. Each round sleeps one period on the given clock,
 * stops if the panic flag is set, then asks the probe for the task's state. A finished task counts
 * as a failure; if the shared flag says the system proxy is on, the emergency callback runs on the
 * blocking pool before the flag is cleared. A running task clears the failure count.
 */
#include "adblock/proxy_watchdog.h"

#include "adblock/crash_guard.h"
#include "util/blocking.h"
#include "util/log.h"

namespace quorvel::adblock {
namespace {

const log::Logger kLog{"quorvel_client_lib::adblock::crash_guard"};

}  // namespace

boost::asio::awaitable<void> run_proxy_watchdog(ProxyTaskProbe probe,
                                                std::shared_ptr<std::atomic<bool>> system_proxy_active,
                                                std::function<void()> emergency_disable,
                                                ProxyWatchdogOptions options) {
  auto clock = options.clock ? options.clock : system_clock();
  std::uint32_t consecutive_failures = 0;
  while (true) {
    co_await clock->sleep_for(std::chrono::duration_cast<Clock::Steady::duration>(options.period));
    if (panic_flag()) {
      kLog.error("Watchdog: panic flag set, performing cleanup and exiting");
      co_return;
    }
    const ProxyTaskStatus status = co_await probe();
    // An empty slot neither counts as a failure nor clears the count, so a None between two
    // Finished answers still leaves those failures consecutive.
    if (status == ProxyTaskStatus::None) continue;
    if (status == ProxyTaskStatus::Finished) {
      ++consecutive_failures;
      kLog.error("Watchdog: proxy task has exited unexpectedly", {{"consecutive_failures", consecutive_failures}});
      if (system_proxy_active->load()) {
        kLog.warn("Watchdog: disabling system proxy due to proxy task failure");
        // Named before the co_await: GCC 12 destroys a capturing lambda
        // temporary inside a co_await expression twice.
        auto reset = [disable = emergency_disable] {
          if (disable) disable();
        };
        co_await run_blocking(std::move(reset));
        // The flag is cleared only after the callback has returned, and later failures then skip
        // the callback.
        system_proxy_active->exchange(false);
      }
      // With the default limit of 3, the third Finished in a row ends the coroutine; a limit of 0
      // or 1 ends it at the first one.
      if (consecutive_failures >= options.failure_limit) {
        kLog.error("Watchdog: too many proxy failures, stopping watchdog");
        co_return;
      }
      continue;
    }
    if (consecutive_failures > 0) kLog.info("Watchdog: proxy task recovered");
    consecutive_failures = 0;
  }
}

}  // namespace quorvel::adblock
