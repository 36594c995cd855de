#include "tunnel/worker_gate.h"

#include <gtest/gtest.h>

namespace quorvel::tunnel {
namespace {

using namespace std::chrono_literals;
using Time = WorkerGate::Clock::time_point;

// Runs `span` of 1 ms steps in which the loop waits `share` of each step;
// the gate's answer at the end.
bool run(WorkerGate& gate, Time& now, double share, std::chrono::milliseconds span) {
  bool open = false;
  for (auto t = 0ms; t < span; t += 1ms) {
    gate.waited(std::chrono::duration_cast<WorkerGate::Clock::duration>(share * 1ms));
    now += 1ms;
    open = gate.open_at(now);
  }
  return open;
}

TEST(WorkerGate, OpensWhenTheLoopHardlyWaitsAndClosesWhenItWaitsHalfTheTime) {
  WorkerGate gate({.window = 20ms});
  Time now{std::chrono::hours(1)};
  gate.open_at(now);
  struct Step {
    const char* what;
    double waiting;
    bool open_after;
  };
  const Step steps[] = {
      {"mostly waiting: closed", 0.9, false},
      {"waiting a fifth of the time: still closed", 0.2, false},
      {"hardly waiting: open", 0.02, true},
      {"waiting a third of the time: still open", 0.3, true},
      {"waiting more than half the time: closed", 0.6, false},
      {"a third again: stays closed", 0.3, false},
  };
  for (const Step& step : steps) EXPECT_EQ(run(gate, now, step.waiting, 60ms), step.open_after) << step.what;
  // Three windows a step; open through two steps; opened once, closed once.
  EXPECT_EQ(gate.record().windows, 18u);
  EXPECT_EQ(gate.record().open_windows, 6u);
  EXPECT_EQ(gate.record().switches, 2u);
}

TEST(WorkerGate, AShortBusySpellDoesNotOpenIt) {
  WorkerGate gate({.window = 20ms});
  Time now{std::chrono::hours(1)};
  gate.open_at(now);
  run(gate, now, 0.8, 40ms);
  // 5 ms flat out, then waiting again: the window as a whole waited most of the time.
  run(gate, now, 0.0, 5ms);
  EXPECT_FALSE(run(gate, now, 0.8, 40ms));
}

// A new tunnel's first batches are the loop's: the first window starts with
// them, it is not measured from the clock's epoch (which would count as a
// window spent working).
TEST(WorkerGate, StartsClosedAndJudgesOnlyAWholeWindow) {
  WorkerGate gate({.window = 20ms});
  Time now{std::chrono::hours(1)};
  EXPECT_FALSE(gate.open_at(now));
  EXPECT_FALSE(run(gate, now, 0.0, 19ms));
  EXPECT_TRUE(run(gate, now, 0.0, 2ms));
}

TEST(WorkerGate, AlwaysOpenWhenAsked) {
  WorkerGate gate({.always_open = true});
  gate.waited(1h);
  EXPECT_TRUE(gate.open_at(Time{}));
}

}  // namespace
}  // namespace quorvel::tunnel
