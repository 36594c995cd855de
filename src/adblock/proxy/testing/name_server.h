// Test support: a name server of the test's own on 127.0.0.1, for the
// proxy's name lookups (OriginResolverSettings::name_servers,
// ProxyServerSettings::name_servers).
//
//   testing::NameServer names({{"never.test", {testing::NameServer::Kind::silent, {}}}});
//   settings.name_servers = names.address();   // any other name: "no such name"
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::testing {

// Per name, an address, a DNS error, silence, or an answer held until
// released; a name it was not given gets "no such name". AAAA questions for
// a name with an address get an empty answer. Counts the A questions it
// was asked per name.
class NameServer {
 public:
  enum class Kind { address, not_found, server_failure, silent, held };
  struct Name {
    Kind kind = Kind::address;
    std::string address;  // IPv4, for address and held
  };

  explicit NameServer(std::map<std::string, Name> names) : names_(std::move(names)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t size = sizeof at;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~NameServer() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int a_questions(const std::string& name) {
    std::lock_guard lock(mutex_);
    return a_questions_[name];
  }
  // Answers the questions held for `name`, and those still to come.
  void release(const std::string& name) {
    std::lock_guard lock(mutex_);
    names_[name].kind = Kind::address;
    for (auto& [query, from] : held_[name]) reply(query, from, names_[name]);
    held_[name].clear();
  }

 private:
  struct Question {
    std::string name;
    std::uint16_t type = 0;
    std::size_t end = 0;  // just past the question
  };
  static std::optional<Question> parse(const std::vector<std::uint8_t>& q) {
    if (q.size() < 12) return std::nullopt;
    Question out;
    std::size_t at = 12;
    while (at < q.size() && q[at] != 0) {
      const std::size_t length = q[at++];
      if (at + length > q.size()) return std::nullopt;
      if (!out.name.empty()) out.name += '.';
      out.name.append(reinterpret_cast<const char*>(&q[at]), length);
      at += length;
    }
    if (at + 5 > q.size()) return std::nullopt;
    out.type = static_cast<std::uint16_t>(q[at + 1] << 8 | q[at + 2]);
    out.end = at + 5;
    return out;
  }
  void reply(const std::vector<std::uint8_t>& query, const sockaddr_in& from, const Name& name) {
    const auto question = parse(query);
    if (!question) return;
    std::vector<std::uint8_t> answer(query.begin(), query.begin() + static_cast<long>(question->end));
    std::uint8_t rcode = 0;
    if (name.kind == Kind::not_found) rcode = 3;
    if (name.kind == Kind::server_failure) rcode = 2;
    const bool with_address = rcode == 0 && question->type == 1;
    answer[2] = 0x81;  // a response, recursion desired
    answer[3] = static_cast<std::uint8_t>(0x80 | rcode);
    answer[6] = 0;
    answer[7] = with_address ? 1 : 0;
    answer[8] = answer[9] = answer[10] = answer[11] = 0;
    if (with_address) {
      in_addr address{};
      ::inet_pton(AF_INET, name.address.c_str(), &address);
      const std::uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      answer.insert(answer.end(), std::begin(record), std::end(record));
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address);
      answer.insert(answer.end(), bytes, bytes + 4);
    }
    ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
  }
  void serve() {
    while (!stopping_) {
      pollfd wait{fd_, POLLIN, 0};
      if (::poll(&wait, 1, 50) <= 0) continue;
      std::vector<std::uint8_t> query(4096);
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const ssize_t n = ::recvfrom(fd_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (n <= 0) continue;
      query.resize(static_cast<std::size_t>(n));
      const auto question = parse(query);
      if (!question) continue;
      std::lock_guard lock(mutex_);
      if (question->type == 1) ++a_questions_[question->name];
      const auto it = names_.find(question->name);
      if (it == names_.end()) {
        reply(query, from, {Kind::not_found, {}});
      } else if (it->second.kind == Kind::held) {
        held_[question->name].emplace_back(query, from);
      } else if (it->second.kind != Kind::silent) {
        reply(query, from, it->second);
      }
    }
  }

  std::mutex mutex_;
  std::map<std::string, Name> names_;
  std::map<std::string, int> a_questions_;
  std::map<std::string, std::vector<std::pair<std::vector<std::uint8_t>, sockaddr_in>>> held_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace quorvel::testing
