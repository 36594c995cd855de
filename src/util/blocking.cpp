#include "util/blocking.h"

#include <algorithm>
#include <thread>

namespace quorvel {

boost::asio::thread_pool& blocking_pool() {
  // Blocking calls mostly wait on the network or a child process, so the pool
  // is wider than the core count.
  static boost::asio::thread_pool pool(std::max(8u, std::thread::hardware_concurrency() * 2));
  return pool;
}

}  // namespace quorvel
