// Whether one direction of a tunnel is busy enough for its crypto workers.
// Handing batches to workers raises the ceiling of one connection but costs
// CPU per byte (the hand-offs, and the workers' watching for the next
// batch): about half as much again at everyday rates, where the loop alone
// has time to spare. So the loop notes how long it waits for traffic, and
// hands batches over only after a window in which it waited less than a
// tenth of the time (its own thread is the limit); it takes the work back
// after a window in which it waited half the time or more. A rate would
// not do: how much one thread carries depends on the machine.
//
//   WorkerGate gate({});
//   auto began = clock::now(); co_await wait_for_traffic(); gate.waited(clock::now() - began);
//   if (gate.open_at(clock::now())) hand_to_workers(batch);
#pragma once

#include <chrono>
#include <cstdint>

namespace quorvel::tunnel {

class WorkerGate {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    bool always_open = false;
    double open_below = 0.1;   // of the window spent waiting
    double close_from = 0.5;   // of the window spent waiting
    Clock::duration window = std::chrono::milliseconds(20);
  };

  // What the gate decided over a run: the windows that ended, how many of
  // them left it open, and how often it changed its mind.
  struct Record {
    std::uint64_t windows = 0;
    std::uint64_t open_windows = 0;
    std::uint64_t switches = 0;
  };

  explicit WorkerGate(Limits limits) : limits_(limits), open_(limits.always_open) {}

  // Time the loop spent waiting for traffic.
  void waited(Clock::duration time) { waited_ += time; }

  // Whether batches go to the workers now; ends the window once it is over.
  bool open_at(Clock::time_point now) {
    if (limits_.always_open) return true;
    if (!started_) {
      // The first window begins with the first batch, not at the clock's epoch.
      started_ = true;
      window_start_ = now;
      waited_ = Clock::duration::zero();
      return open_;
    }
    const Clock::duration span = now - window_start_;
    if (span >= limits_.window) {
      const double waiting = std::chrono::duration<double>(waited_) / std::chrono::duration<double>(span);
      const bool was_open = open_;
      open_ = open_ ? waiting < limits_.close_from : waiting < limits_.open_below;
      ++record_.windows;
      if (open_) ++record_.open_windows;
      if (open_ != was_open) ++record_.switches;
      window_start_ = now;
      waited_ = Clock::duration::zero();
    }
    return open_;
  }

  Record record() const { return record_; }

 private:
  Limits limits_;
  bool open_;
  bool started_ = false;
  Clock::time_point window_start_{};
  Clock::duration waited_{};
  Record record_;
};

}  // namespace quorvel::tunnel
