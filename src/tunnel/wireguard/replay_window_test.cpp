#include "tunnel/wireguard/replay_window.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::wireguard {
namespace {

struct Step {
  std::uint64_t counter;
  bool accepted;
};

void run(const std::vector<Step>& steps) {
  ReplayWindow window;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(window.may_accept(steps[i].counter), steps[i].accepted) << "step " << i;
    EXPECT_EQ(window.accept(steps[i].counter), steps[i].accepted) << "step " << i;
  }
}

TEST(ReplayWindow, Sequences) {
  constexpr std::uint64_t W = ReplayWindow::kWindowSize;
  static_assert(W >= 2048);
  constexpr std::uint64_t R = ReplayWindow::kBlocks * ReplayWindow::kBlockBits;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"zero first then duplicate", {{0, true}, {0, false}}},
      {"in order", {{0, true}, {1, true}, {2, true}, {1, false}}},
      {"out of order inside window", {{10, true}, {5, true}, {7, true}, {5, false}, {11, true}, {7, false}}},
      {"edge of window", {{W, true}, {0, false}, {1, true}, {1, false}}},
      {"large jump forgets old bits", {{3, true}, {3 + 10 * W, true}, {3, false}, {10 * W, true}, {10 * W, false}}},
      // A jump of less than the ring must not leave stale bits that look like
      // duplicates of new counters sharing their ring slot.
      {"ring slot reuse", {{65, true}, {65 + 64 * 64, true}, {65 + 64 * 63, true}, {65 + 64 * 63, false}}},
      {"ring slot reuse, whole ring", {{65, true}, {65 + R, true}, {65 + R - 64, true}, {65 + R - 64, false}}},
      {"block boundary", {{63, true}, {64, true}, {63, false}, {62, true}, {128, true}, {127, true}}},
      // Reordering by up to 8127 counters is still judged, not dropped as old.
      {"deep reordering", {{9000, true}, {9000 - 8127, true}, {9000 - 8128, false}, {9000 - 8127, false}}},
      {"near top of counter space", {{~0ull - 1, true}, {~0ull - 2, true}, {~0ull - 1, false}, {~0ull, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c.steps);
  }
}

TEST(ReplayWindow, EveryCounterOfAShuffledBurstOnce) {
  ReplayWindow window;
  // Counters arrive reordered by up to 1500 places; each is taken exactly once.
  std::vector<std::uint64_t> order;
  for (std::uint64_t base = 0; base < 20000; base += 1500)
    for (std::uint64_t i = 1500; i-- > 0;) order.push_back(base + i);
  for (std::uint64_t c : order) EXPECT_TRUE(window.accept(c)) << c;
  for (std::uint64_t c = 20000 - 2000; c < 20000; ++c) EXPECT_FALSE(window.accept(c)) << c;
}

}  // namespace
}  // namespace quorvel::wireguard
