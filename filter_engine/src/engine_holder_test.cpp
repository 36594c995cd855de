// Queries from several threads while engines are swapped underneath them.
// Run under ThreadSanitizer as well (see README of the engine's benchmark).
#include "filter_engine/engine_holder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "query_test_support.h"

namespace filter_engine {
namespace {

std::shared_ptr<const FilterEngine> engine_blocking(const std::string& name) {
  // A wildcard and a regex rule, so that checks fill the regex cache.
  FilterSet set(true);
  set.add_filters(std::vector<std::string>{"||" + name + ".example^", "/" + name + "/*/ads^", "/\\/" + name + "[0-9]+\\//",
                                           name + ".example##.ad-" + name, "##div.generic"},
                  {});
  auto built = FilterEngine::from_filter_set(std::move(set), true);
  EXPECT_TRUE(built);
  return std::make_shared<const FilterEngine>(std::move(built.value()));
}

TEST(FilterEngineHolder, StartsEmptyAndSwaps) {
  FilterEngineHolder holder;
  const auto request = testing::request_of("https://a.example/x", "", "image");
  EXPECT_FALSE(holder.check_network_request(request).matched);
  auto old = holder.replace(engine_blocking("a"));
  EXPECT_TRUE(old);
  EXPECT_TRUE(holder.check_network_request(request).matched);
  EXPECT_FALSE(holder.replace(nullptr));  // ignored
  EXPECT_TRUE(holder.check_network_request(request).matched);
}

TEST(FilterEngineHolder, ConcurrentChecksWhileSwapping) {
  FilterEngineHolder holder(engine_blocking("a"));
  const auto a = testing::request_of("https://a.example/x", "", "image");
  const auto b = testing::request_of("https://b.example/x", "", "image");
  const auto a_wild = testing::request_of("https://x.example/a/1/ads/", "", "image");
  const auto b_regex = testing::request_of("https://x.example/b12/", "", "image");

  std::atomic<int> inconsistent{0};
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      // Reads go on until the writer has swapped a few times, so that a busy
      // machine that starts the writer late still has checks cross swaps.
      for (int i = 0; (i < 1500 || swaps.load() < 4) && i < 2'000'000; ++i) {
        // One snapshot answers all four checks: it is either the "a" or the
        // "b" engine, never a mix.
        auto engine = holder.current();
        const bool is_a = engine->check_network_request(a).matched;
        const bool is_b = engine->check_network_request(b).matched;
        if (is_a == is_b) inconsistent += 1;
        if (engine->check_network_request(a_wild).matched != is_a) inconsistent += 10;
        if (engine->check_network_request(b_regex).matched != is_b) inconsistent += 100;
        if (t % 2 == 0) {
          const auto cosmetic = holder.url_cosmetic_resources("https://a.example/");
          if (!cosmetic.hide_selectors.contains("div.generic")) inconsistent += 1000;
        }
      }
    });
  }
  // Swap until the readers are done (bounded: they stop after their count).
  std::thread writer([&] {
    while (!stop.load() && swaps.load() < 2000) holder.replace(engine_blocking(++swaps % 2 ? "b" : "a"));
  });
  for (auto& r : readers) r.join();
  stop = true;
  writer.join();
  EXPECT_GT(swaps.load(), 1);
  EXPECT_EQ(inconsistent.load(), 0);
}

}  // namespace
}  // namespace filter_engine
