#include "app/shutdown.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "util/log.h"

namespace quorvel::app {
namespace {

const log::Logger kLog{"quorvel_client_lib"};

struct Completion {
  std::mutex mutex;
  std::condition_variable done;
  std::size_t remaining = 0;
};

}  // namespace

bool run_cleanup_within(std::vector<CleanupStep> steps, std::chrono::milliseconds limit) {
  if (steps.empty()) return true;
  // Owned by the runtime thread: on a time-out that thread is detached with
  // work still pending, and the context must outlive whatever completes late.
  auto* io = new boost::asio::io_context();
  auto completion = std::make_shared<Completion>();
  completion->remaining = steps.size();
  for (auto& step : steps) {
    boost::asio::co_spawn(*io, std::move(step), [completion](std::exception_ptr failure) {
      if (failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          kLog.warn("Clean-up step failed", {{"error", e.what()}});
        } catch (...) {
          kLog.warn("Clean-up step failed");
        }
      }
      std::lock_guard lock(completion->mutex);
      if (--completion->remaining == 0) completion->done.notify_all();
    });
  }
  std::thread runner([io] { io->run(); });
  std::unique_lock lock(completion->mutex);
  bool finished = completion->done.wait_for(lock, limit, [&] { return completion->remaining == 0; });
  lock.unlock();
  if (finished) {
    io->stop();  // work a step left behind (a timer, say) is not waited for
    runner.join();
    delete io;
    return true;
  }
  kLog.warn("Clean-up did not finish in time", {{"limit_ms", static_cast<long long>(limit.count())}});
  runner.detach();
  return false;
}

void exit_now(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace quorvel::app
