/*
 * Checks the latency probes against loopback listeners: a listening port yields a result tagged
 * with the given server id, each unconnectable or unparsable target yields nothing, and concurrent
 * probes keep target order. Each run_sync call gets an io_context of its own.
 */
#include "backend/latency.h"
#include "util/testing/run_sync.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>

namespace quorvel::backend {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

const Uuid kId = *Uuid::parse("0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60");

using testing::run_sync;

TEST(LatencyTest, AListeningPortGivesAResultForThatServer) {
  asio::io_context io;
  // Binding port 0 lets the system pick a free port. This acceptor constructor also listens, so
  // connects complete in the backlog without any accept call.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int port = acceptor.local_endpoint().port();
  auto r = run_sync(io, measure_latency(kId, "127.0.0.1", port));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->server_id, kId);
  EXPECT_LT(r->latency_ms, 1000u);
  // A host name is looked up first (from the hosts file: no traffic leaves).
  asio::io_context io2;
  EXPECT_TRUE(run_sync(io2, measure_latency(kId, "localhost", port)).has_value());
}

TEST(LatencyTest, ProbesThatCannotConnectGiveNothing) {
  // A port that was just closed refuses connections.
  int closed_port;
  {
    asio::io_context tmp;
    tcp::acceptor a(tmp, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = a.local_endpoint().port();
  }
  struct Case {
    const char* address;
    std::int32_t port;
  };
  // Each case fails at a different point. 70000 and -1 fail the port range check, and "::1" and ""
  // fail the host:port split. "not an address" is left to the name lookup, and the closed port
  // fails at connect.
  const Case cases[] = {
      {"127.0.0.1", closed_port},
      {"127.0.0.1", 70000},
      {"127.0.0.1", -1},
      {"::1", closed_port},          // no brackets: not an address text that parses
      {"not an address", closed_port},
      {"", closed_port},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    EXPECT_FALSE(run_sync(io, measure_latency(kId, c.address, c.port)).has_value()) << c.address << ":" << c.port;
  }
}

TEST(LatencyTest, ManyProbesRunTogetherAndKeepTargetOrder) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // A backlog of 512 holds the 50 concurrent connects, none of which is ever accepted.
  acceptor.listen(512);
  int open_port = acceptor.local_endpoint().port();
  std::vector<LatencyTarget> targets;
  for (int i = 0; i < 100; ++i) {
    Uuid id;
    id.bytes[15] = static_cast<std::uint8_t>(i);
    // Ids differ only in their last byte. Odd targets use port 70000, which fails the range check
    // before any connect.
    targets.push_back({id, "127.0.0.1", i % 2 == 0 ? open_port : 70000});
  }
  auto results = run_sync(io, measure_latencies(targets));
  ASSERT_EQ(results.size(), targets.size());
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(results[i].has_value(), i % 2 == 0) << i;
    if (results[i]) {
      EXPECT_EQ(results[i]->server_id, targets[i].server_id);
    }
  }
  asio::io_context empty;
  // An empty list returns at once without spawning a probe.
  EXPECT_TRUE(run_sync(empty, measure_latencies({})).empty());
}

}  // namespace
}  // namespace quorvel::backend
