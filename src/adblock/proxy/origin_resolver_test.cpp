#include "adblock/proxy/origin_resolver.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adblock/proxy/testing/name_server.h"
#include "util/testing/time_scale.h"

namespace quorvel::adblock::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing::NameServer;

// What one async_resolve ended with, in the order the waits ended.
struct Outcome {
  std::string host;
  boost::system::error_code ec;
  std::vector<std::string> endpoints;
};

// The caller's side: an event loop of its own (as a serving thread is), the
// waits' cancellation signals, and the outcomes as they come.
class Caller {
 public:
  Caller() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Caller() {
    work_.reset();
    thread_.join();
  }
  // Starts a lookup on the caller's loop; `index` names its signal.
  void resolve(OriginResolver& resolver, const std::string& host, const std::string& port, int index = -1) {
    asio::post(io_, [this, &resolver, host, port, index] {
      auto done = [this, host](boost::system::error_code ec, OriginResolver::Endpoints endpoints) {
        Outcome outcome{host, ec, {}};
        for (const auto& e : endpoints) outcome.endpoints.push_back(e.address().to_string() + ":" + std::to_string(e.port()));
        std::lock_guard lock(mutex_);
        outcomes_.push_back(std::move(outcome));
        changed_.notify_all();
      };
      if (index < 0)
        resolver.async_resolve(host, port, asio::bind_executor(io_, std::move(done)));
      else
        resolver.async_resolve(host, port,
                               asio::bind_cancellation_slot(signals_[index].slot(), asio::bind_executor(io_, std::move(done))));
    });
  }
  void cancel(int index) {
    asio::post(io_, [this, index] { signals_[index].emit(asio::cancellation_type::terminal); });
  }
  // Waits (generously) until `count` waits have ended; returns them all.
  std::vector<Outcome> wait_for(std::size_t count, std::chrono::milliseconds bound = 20s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, testing::scaled(bound), [&] { return outcomes_.size() >= count; });
    return outcomes_;
  }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::array<asio::cancellation_signal, 3> signals_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Outcome> outcomes_;
  std::thread thread_;
};

using Kind = NameServer::Kind;

// The fault this resolver exists for: names whose server never answers
// beside names that resolve. Every resolvable name is answered while all
// sixteen silent lookups are still in flight (they end only at the stop):
// with lookups run one after the other, the first of them would hold up
// everything behind it until its limit.
TEST(OriginResolver, SilentNamesHoldUpNoOtherLookup) {
  std::map<std::string, NameServer::Name> names;
  for (int i = 0; i < 20; ++i) names["live" + std::to_string(i) + ".test"] = {Kind::address, "10.0.0." + std::to_string(i + 1)};
  for (int i = 0; i < 16; ++i) names["dead" + std::to_string(i) + ".test"] = {Kind::silent, {}};
  NameServer server(names);
  OriginResolver resolver({.limit = 60s, .name_servers = server.address()});
  Caller caller;
  for (int i = 0; i < 16; ++i) caller.resolve(resolver, "dead" + std::to_string(i) + ".test", "443");
  for (int i = 0; i < 20; ++i) caller.resolve(resolver, "live" + std::to_string(i) + ".test", "80");
  const auto answered = caller.wait_for(20);
  ASSERT_EQ(answered.size(), 20u);
  for (const auto& outcome : answered) {
    EXPECT_EQ(outcome.host.rfind("live", 0), 0u) << outcome.host << " ended before the live names: " << outcome.ec.message();
    EXPECT_FALSE(outcome.ec) << outcome.host << ": " << outcome.ec.message();
    ASSERT_EQ(outcome.endpoints.size(), 1u) << outcome.host;
    const int i = std::stoi(outcome.host.substr(4));
    EXPECT_EQ(outcome.endpoints[0], "10.0.0." + std::to_string(i + 1) + ":80");
  }
  // The stop reaches every wait.
  resolver.stop();
  const auto all = caller.wait_for(36);
  ASSERT_EQ(all.size(), 36u);
  for (std::size_t i = 20; i < all.size(); ++i) EXPECT_EQ(all[i].ec, asio::error::operation_aborted) << all[i].host;
}

// Waits for one name that overlap share one question to the server, each
// with its own port; a wait that comes after the answer asks again.
TEST(OriginResolver, OverlappingLookupsOfOneNameAreJoined) {
  NameServer server({{"joined.test", {Kind::held, "10.1.2.3"}}, {"probe.test", {Kind::address, "10.9.9.9"}}});
  OriginResolver resolver({.limit = 60s, .name_servers = server.address()});
  Caller caller;
  for (int i = 0; i < 8; ++i) caller.resolve(resolver, i % 2 ? "JOINED.test" : "joined.test", std::to_string(8000 + i));
  // Answered after every wait above has reached the resolver.
  caller.resolve(resolver, "probe.test", "1");
  ASSERT_EQ(caller.wait_for(1).size(), 1u);
  server.release("joined.test");
  auto outcomes = caller.wait_for(9);
  ASSERT_EQ(outcomes.size(), 9u);
  std::set<std::string> ports;
  for (std::size_t i = 1; i < outcomes.size(); ++i) {
    ASSERT_FALSE(outcomes[i].ec) << outcomes[i].ec.message();
    ASSERT_EQ(outcomes[i].endpoints.size(), 1u);
    EXPECT_EQ(outcomes[i].endpoints[0].rfind("10.1.2.3:80", 0), 0u) << outcomes[i].endpoints[0];
    ports.insert(outcomes[i].endpoints[0]);
  }
  EXPECT_EQ(ports.size(), 8u) << "each wait takes its own port";
  EXPECT_EQ(server.a_questions("joined.test"), 1);
  caller.resolve(resolver, "joined.test", "80");
  ASSERT_EQ(caller.wait_for(10).size(), 10u);
  EXPECT_EQ(server.a_questions("joined.test"), 2) << "an answer that has come is not kept";
}

// What each kind of failure tells, in the words the 502 carries after
// "cannot resolve <host>: ", and what needs no lookup at all.
TEST(OriginResolver, EachOutcomeInItsWords) {
  NameServer server({{"gone.test", {Kind::not_found, {}}},
                     {"broken.test", {Kind::server_failure, {}}},
                     {"silent.test", {Kind::silent, {}}},
                     {"fine.test", {Kind::address, "10.4.4.4"}}});
  OriginResolver resolver({.limit = 500ms, .name_servers = server.address()});
  struct Row {
    std::string host, port;
    std::string words;  // empty: resolves
    std::string endpoint;
  };
  const std::vector<Row> rows = {
      {"gone.test", "80", "Domain name not found", ""},
      {"broken.test", "80", "Could not contact DNS servers", ""},
      {"silent.test", "80", "timed out", ""},
      {"fine.test", "8080", "", "10.4.4.4:8080"},
      {"192.0.2.7", "443", "", "192.0.2.7:443"},
      {"2001:db8::1", "443", "", "2001:db8::1:443"},
      {"fine.test", "http", "Service not found", ""},
      {"fine.test", "70000", "Service not found", ""},
  };
  for (const auto& row : rows) {
    Caller caller;
    caller.resolve(resolver, row.host, row.port);
    const auto outcomes = caller.wait_for(1);
    ASSERT_EQ(outcomes.size(), 1u) << row.host;
    if (row.words.empty()) {
      EXPECT_FALSE(outcomes[0].ec) << row.host << ": " << outcomes[0].ec.message();
      EXPECT_EQ(outcomes[0].endpoints, std::vector<std::string>{row.endpoint}) << row.host;
    } else {
      EXPECT_EQ(outcomes[0].ec.message(), row.words) << row.host << ":" << row.port;
    }
  }
  EXPECT_EQ(server.a_questions("192.0.2.7"), 0);
}

// A cancelled wait ends at once (it does not sit out its lookup) and
// leaves the lookup to the others.
TEST(OriginResolver, ACancelledWaitEndsAtOnceAndLeavesTheOthers) {
  NameServer server({{"held.test", {Kind::held, "10.7.7.7"}}, {"silent.test", {Kind::silent, {}}},
                     {"probe.test", {Kind::address, "10.9.9.9"}}});
  OriginResolver resolver({.limit = 60s, .name_servers = server.address()});
  Caller caller;
  caller.resolve(resolver, "held.test", "1", 0);
  caller.resolve(resolver, "held.test", "2");
  caller.resolve(resolver, "silent.test", "3", 1);
  caller.resolve(resolver, "probe.test", "4");
  ASSERT_EQ(caller.wait_for(1).size(), 1u);
  caller.cancel(0);
  caller.cancel(1);
  auto outcomes = caller.wait_for(3);
  ASSERT_EQ(outcomes.size(), 3u);
  for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(outcomes[i].ec, asio::error::operation_aborted) << outcomes[i].host;
  server.release("held.test");
  outcomes = caller.wait_for(4);
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(outcomes[3].host, "held.test");
  EXPECT_EQ(outcomes[3].endpoints, std::vector<std::string>{"10.7.7.7:2"});
}

}  // namespace
}  // namespace quorvel::adblock::proxy
