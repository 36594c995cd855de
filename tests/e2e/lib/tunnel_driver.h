// What the small TunnelManager drivers of the end-to-end tests share: the
// connection given on their command line, and a manager on a runtime of two
// threads that is disconnected and joined when the driver ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <map>
#include <memory>
#include <string>
#include <thread>

#include "tunnel/tunnel_manager.h"
#include "util/async_rw_lock.h"

namespace quorvel::e2e {

// "--name value" pairs of the command line.
using CommandLine = std::map<std::string, std::string>;
CommandLine read_command_line(int argc, char** argv);

// Prints "<program>: <why>" and exits with status 2.
[[noreturn]] void usage(const std::string& program, const std::string& why);

// The connection from --assigned-ip, --private-key, --server-public-key,
// --endpoint ip:port and an optional comma-separated --dns list; anything
// missing or malformed ends the program through usage().
tunnel::ConnectRequest connect_request(const std::string& program, const CommandLine& args);

class TunnelDriver {
 public:
  using Manager = AsyncRwLock<tunnel::TunnelManager>;

  TunnelDriver();
  // Disconnects a connected manager (routes and DNS go back), then stops
  // and joins the runtime.
  ~TunnelDriver();
  TunnelDriver(const TunnelDriver&) = delete;
  TunnelDriver& operator=(const TunnelDriver&) = delete;

  const std::shared_ptr<Manager>& manager() const { return manager_; }

  // Runs a coroutine made by `command()` on the runtime and waits for its
  // answer.
  template <typename Command>
  auto call(Command command) {
    return boost::asio::co_spawn(io_, command(), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<Manager> manager_;
  std::thread runtime_a_;
  std::thread runtime_b_;
};

}  // namespace quorvel::e2e
