// A LocalSocketOwners for tests: owners are given per address pair (or per
// listening address), every question is recorded, and the current user is
// whatever the test says.
//
//   auto owners = std::make_shared<FakeLocalSocketOwners>("1000");
//   owners->everyone_else = "1001";            // any pair not listed: another account
//   owners->listeners[{loopback, 9898}] = "1001";
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/local_socket_owner.h"

namespace quorvel::platform::testing {

class FakeLocalSocketOwners : public LocalSocketOwners {
 public:
  using Endpoint = boost::asio::ip::tcp::endpoint;
  explicit FakeLocalSocketOwners(std::string current) : current_(std::move(current)) {}

  SocketOwner current_user() override { return {current_}; }

  Result<std::optional<SocketOwner>> connection_owner(const Endpoint& local, const Endpoint& remote) override {
    std::lock_guard lock(mutex);
    connection_questions.emplace_back(local, remote);
    if (fail) return AppError::other("the table cannot be read");
    if (auto found = connections.find({local, remote}); found != connections.end()) return owner(found->second);
    if (everyone_else) return owner(*everyone_else);
    return owner(current_);
  }

  Result<std::optional<SocketOwner>> listener_owner(const Endpoint& local) override {
    std::lock_guard lock(mutex);
    listener_questions.push_back(local);
    if (fail) return AppError::other("the table cannot be read");
    if (auto found = listeners.find(local); found != listeners.end()) return owner(found->second);
    return std::optional<SocketOwner>{};
  }

  std::mutex mutex;
  // Empty account text: no such socket.
  std::map<std::pair<Endpoint, Endpoint>, std::string> connections;
  std::map<Endpoint, std::string> listeners;
  // The owner of every connection not listed (none: the current user).
  std::optional<std::string> everyone_else;
  bool fail = false;
  std::vector<std::pair<Endpoint, Endpoint>> connection_questions;
  std::vector<Endpoint> listener_questions;

 private:
  static std::optional<SocketOwner> owner(const std::string& account) {
    if (account.empty()) return std::nullopt;
    return SocketOwner{account};
  }
  std::string current_;
};

}  // namespace quorvel::platform::testing
