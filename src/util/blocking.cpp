#include "util/blocking.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

std::atomic<std::size_t> g_in_flight{0};

// Never destroyed: a thread still inside a blocking call when the process
// ends must not hold up its exit by being joined.
boost::asio::thread_pool* make_pool(std::size_t threads) { return new boost::asio::thread_pool(threads); }

}  // namespace

boost::asio::thread_pool& blocking_pool(BlockingKind kind) {
  // Network calls mostly wait on the peer, so that pool is wider than the
  // core count; OS commands and file work are short and few at a time.
  static boost::asio::thread_pool* network = make_pool(std::max(16u, std::thread::hardware_concurrency() * 2));
  static boost::asio::thread_pool* system = make_pool(4);
  static boost::asio::thread_pool* files = make_pool(4);
  switch (kind) {
    case BlockingKind::Network:
      return *network;
    case BlockingKind::System:
      return *system;
    case BlockingKind::Files:
      break;
  }
  return *files;
}

std::size_t blocking_calls_in_flight() { return g_in_flight.load(std::memory_order_acquire); }

namespace detail {
void BlockingCompletions::abandon(std::unique_ptr<Entry> entry) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::unique_ptr<Entry>>();
  std::lock_guard lock(mutex);
  kept->push_back(std::move(entry));
}

void note_blocking_call_started() { g_in_flight.fetch_add(1, std::memory_order_acq_rel); }
void note_blocking_call_ended() { g_in_flight.fetch_sub(1, std::memory_order_acq_rel); }
}  // namespace detail

}  // namespace quorvel
