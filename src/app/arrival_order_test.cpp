#include "app/arrival_order.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

namespace quorvel::app {
namespace {

namespace asio = boost::asio;

// One setter as it runs: its arrival number, the value and part it sets,
// and whether its change takes (a failed write does not).
struct Step {
  std::uint64_t arrival;
  const char* value;
  const char* part;
  bool takes = true;
};

// Runs the steps one after another in the order given (the order their
// coroutines happened to run in) and says which of them stored their value.
std::vector<bool> run(ArrivalOrder& order, const std::vector<Step>& steps) {
  asio::io_context io;
  std::vector<bool> stored;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (const Step& step : steps) {
          auto turn = co_await order.turn(step.value, step.arrival);
          const bool latest = turn.latest(step.part);
          if (latest && step.takes) turn.took_effect(step.part);
          stored.push_back(latest);
        }
      },
      asio::detached);
  io.run();
  return stored;
}

TEST(ArrivalOrderTest, TheValueSentLastWinsWhicheverRunsFirst) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<bool> stored;
  };
  const std::vector<Case> cases = {
      {"in the order sent", {{1, "level", ""}, {2, "level", ""}}, {true, true}},
      {"the later one ran first", {{2, "level", ""}, {1, "level", ""}}, {true, false}},
      {"three, the last sent in the middle", {{2, "level", ""}, {3, "level", ""}, {1, "level", ""}},
       {true, true, false}},
      {"a later one whose change did not take", {{2, "level", "", false}, {1, "level", ""}}, {true, true}},
      {"other values are not overtaken", {{2, "level", ""}, {1, "debug logging", ""}}, {true, true}},
      {"other parts are not overtaken",
       {{2, "whitelist", "a.example"}, {1, "whitelist", "b.example"}, {1, "whitelist", "a.example"}},
       {true, true, false}},
  };
  for (const auto& c : cases) {
    ArrivalOrder order;
    EXPECT_EQ(run(order, c.steps), c.stored) << c.name;
  }
}

// A caller without a number (0) counts as sent when it asks: after every
// command numbered so far, before every one numbered later.
TEST(ArrivalOrderTest, NoNumberCountsAsSentNow) {
  ArrivalOrder order;
  const std::uint64_t before = order.next();
  EXPECT_EQ(run(order, {{0, "level", ""}, {before, "level", ""}}), (std::vector<bool>{true, false}));
  const std::uint64_t after = order.next();
  EXPECT_EQ(run(order, {{0, "debug logging", ""}, {after, "debug logging", ""}}), (std::vector<bool>{true, false}));
  EXPECT_EQ(run(order, {{order.next(), "debug logging", ""}}), (std::vector<bool>{true}));
}

// Setters of one value take turns; other values do not wait for them.
TEST(ArrivalOrderTest, OneTurnPerValue) {
  ArrivalOrder order;
  asio::io_context io;
  std::vector<std::string> seen;
  auto setter = [&](const char* value, std::uint64_t arrival, bool end_early) -> asio::awaitable<void> {
    auto turn = co_await order.turn(value, arrival);
    seen.push_back(std::string(value) + " " + std::to_string(arrival));
    if (end_early) turn.end();
    // Held across a suspension, as a file write is.
    co_await asio::post(io, asio::use_awaitable);
    co_await asio::post(io, asio::use_awaitable);
    seen.push_back(std::string(value) + " " + std::to_string(arrival) + " done");
  };
  asio::co_spawn(io, setter("level", 1, false), asio::detached);
  asio::co_spawn(io, setter("level", 2, false), asio::detached);
  asio::co_spawn(io, setter("whitelist", 3, true), asio::detached);
  asio::co_spawn(io, setter("whitelist", 4, false), asio::detached);
  io.run();
  auto at = [&](const std::string& what) { return std::find(seen.begin(), seen.end(), what) - seen.begin(); };
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_LT(at("level 1 done"), at("level 2")) << "one level at a time";
  EXPECT_LT(at("whitelist 3"), at("level 1 done")) << "the whitelist does not wait for the level";
  EXPECT_LT(at("whitelist 4"), at("whitelist 3 done")) << "an ended turn lets the next one in";
}

}  // namespace
}  // namespace quorvel::app
