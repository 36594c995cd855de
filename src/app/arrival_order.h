// ArrivalOrder: the order the page's commands arrived in, and for each
// stored value the commands set (the filter level, a whitelist entry, a
// per-user file...) which of them set it last. The core numbers every
// command as it arrives, before any of them runs; the runtime's threads may
// then start their coroutines in another order, so two settings sent in a
// row could otherwise be stored the wrong way round. A command that sets a
// value takes the value's turn and stores its value only when no command
// sent after it has stored one already: the value sent last wins, whichever
// coroutine runs first. One that finds itself overtaken changes nothing and
// answers as if it had run first and been overwritten.
//
//   auto turn = co_await order.turn("filter level", call.arrival);
//   if (!turn.latest()) co_return nullptr;   // a level sent later is stored
//   ... store the level ...
//   turn.took_effect();
//
// A value may have parts that different commands set (the bonding mode
// inside the preferences, one entry of the whitelist): each part keeps its
// own latest number under the value's one turn. A command whose change did
// not take (its write failed) does not call took_effect, and commands sent
// before it still store theirs, as if it had never been sent.
//
// Turns are served first come, first served; a turn may be held across
// co_await and is let go by its guard. Any thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/async_mutex.h"

namespace quorvel::app {

class ArrivalOrder {
  // Per part of a value, the arrival number of the command that stored it
  // last.
  using Latest = std::map<std::string, std::uint64_t, std::less<>>;

 public:
  ArrivalOrder() = default;
  ArrivalOrder(const ArrivalOrder&) = delete;
  ArrivalOrder& operator=(const ArrivalOrder&) = delete;

  // The number of a command arriving now: 1, 2, 3...
  std::uint64_t next() { return ++arrivals_; }

  class Turn {
   public:
    // False when a command sent after this one has already stored `part`.
    bool latest(std::string_view part = {}) const;
    // `part` now holds this command's value.
    void took_effect(std::string_view part = {});
    // Lets the turn go before the guard ends; nothing of it may be used
    // afterwards.
    void end() { guard_.unlock(); }

   private:
    friend class ArrivalOrder;
    Turn(AsyncMutex<Latest>::Guard guard, std::uint64_t arrival) : guard_(std::move(guard)), arrival_(arrival) {}
    AsyncMutex<Latest>::Guard guard_;
    std::uint64_t arrival_;
  };

  // Waits for the turn of the stored value named `value`. A caller without
  // an arrival number (0) counts as sent now, after every command so far.
  boost::asio::awaitable<Turn> turn(std::string_view value, std::uint64_t arrival);

 private:
  std::atomic<std::uint64_t> arrivals_{0};
  std::mutex mutex_;
  // Never shrinks: the values are the few settings of the program, and a
  // turn's mutex must outlive its guard.
  std::map<std::string, std::unique_ptr<AsyncMutex<Latest>>, std::less<>> values_;
};

}  // namespace quorvel::app
