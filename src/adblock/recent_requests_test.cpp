/*
 * Checks that the sampler keeps the latest entries in order, and that concurrent notes never leave
 * a slot mixing two requests.
 */
#include "adblock/recent_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quorvel::adblock {
namespace {

std::vector<std::string> urls(const RecentRequests& recent) {
  std::vector<std::string> out;
  for (const auto& e : recent.snapshot()) out.push_back(e.url);
  return out;
}

TEST(RecentRequests, KeepsTheLatestInOrder) {
  struct Case {
    int noted;
    std::vector<std::string> expected;
  };
  // The capacity is 3 in every case, so 7 notes wrap around twice and keep only the last three.
  const Case cases[] = {
      {0, {}},
      {2, {"u0", "u1"}},
      {3, {"u0", "u1", "u2"}},
      {7, {"u4", "u5", "u6"}},  // went round twice: the oldest are gone
  };
  for (const auto& c : cases) {
    RecentRequests recent(3);
    // Every note shares one referer and type, so only the URL shows the order.
    for (int i = 0; i < c.noted; ++i) recent.note("u" + std::to_string(i), "https://page.example/", "script");
    EXPECT_EQ(urls(recent), c.expected) << c.noted;
  }
  RecentRequests one(3);
  one.note("https://ads.example/a.js", "https://page.example/", "script");
  const auto entry = one.snapshot().at(0);
  EXPECT_EQ(entry.source_url, "https://page.example/");
  EXPECT_EQ(entry.request_type, "script");
}

TEST(RecentRequests, NotingFromManyThreadsKeepsWholeEntries) {
  RecentRequests recent(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string tag = std::to_string(t);
      // Each thread puts its tag in all three fields. 8000 notes into 16 slots force many
      // overwrites, and contended notes are dropped.
      for (int i = 0; i < 2000; ++i) recent.note("https://h" + tag + ".example/", "https://p" + tag + ".example/", tag);
    });
  }
  for (auto& th : threads) th.join();
  const auto entries = recent.snapshot();
  EXPECT_FALSE(entries.empty());
  for (const auto& e : entries) {
    // Never a mix of two requests.
    EXPECT_EQ(e.url, "https://h" + e.request_type + ".example/");
    EXPECT_EQ(e.source_url, "https://p" + e.request_type + ".example/");
  }
}

}  // namespace
}  // namespace quorvel::adblock
