/*
 * Checks server_load's truncation, capacity fallback and 64-bit arithmetic, then walks a table of
 * server lists through recommended_server.
 */
#include "commands/server_commands.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorvel::commands {
namespace {

// Status defaults to "online", so only the rows that test status pass one.
backend::RelayServer server(const char* host, std::int32_t current, std::int32_t max, const char* status = "online") {
  backend::RelayServer s;
  s.hostname = host;
  s.current_clients = current;
  s.max_clients = max;
  s.status = status;
  return s;
}

TEST(ServerLoad, TruncatesAndNeverOverflows) {
  // 300 / 7 is 42.86, truncated to 42.
  EXPECT_EQ(server_load(server("a", 3, 7)), 42);
  EXPECT_EQ(server_load(server("a", 5, 0)), 100);
  EXPECT_EQ(server_load(server("a", 5, -3)), 100);
  // 30,000,000 × 100 does not fit 32 bits; the load is still the true one.
  EXPECT_EQ(server_load(server("a", 30'000'000, 60'000'000)), 50);
  // 2,147,483,647 × 100 only fits in 64 bits, and the exact product is expected.
  EXPECT_EQ(server_load(server("a", std::numeric_limits<std::int32_t>::max(), 1)),
            std::int64_t{std::numeric_limits<std::int32_t>::max()} * 100);
}

TEST(RecommendedServer, LowestLoadOfTheOnlineServersEarliestOnTies) {
  const struct {
    const char* what;
    std::vector<backend::RelayServer> servers;
    const char* expected;  // hostname, or nullptr for none
  } rows[] = {
      {"empty", {}, nullptr},
      {"none online", {server("a", 1, 10, "degraded"), server("b", 1, 10, "Online")}, nullptr},
      {"tie keeps the first", {server("a", 40, 100), server("b", 4, 10)}, "a"},
      {"lower load wins", {server("a", 50, 100), server("b", 1, 10)}, "b"},
      {"no capacity counts as full", {server("a", 0, 0), server("b", 99, 100)}, "b"},
      {"full ties with no capacity", {server("a", 0, 0), server("b", 100, 100)}, "a"},
      {"degraded never", {server("a", 0, 100, "degraded"), server("b", 90, 100)}, "b"},
      {"no wrap-around makes a busy server look idle",
       {server("a", 10, 100), server("b", 30'000'000, 30'000'001)}, "a"},
  };
  for (const auto& row : rows) {
    auto best = recommended_server(row.servers);
    // A null expected hostname means recommended_server must return nothing.
    if (!row.expected) {
      EXPECT_FALSE(best) << row.what;
    } else {
      ASSERT_TRUE(best) << row.what;
      EXPECT_EQ(best->hostname, row.expected) << row.what;
    }
  }
}

}  // namespace
}  // namespace quorvel::commands
