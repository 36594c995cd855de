/*
 * Checks the wait-limit table row by row, then drives the SessionSockets watchdog on a bare
 * io_context with no sockets attached. A passed deadline therefore shows only in closed(),
 * upstream_timed_out() or hold_expired(). Each watchdog test ends every SessionSockets it made
 * with end(), since a watchdog that has not closed its connection arms itself again and would keep
 * io.run() from returning.
 */
#include "adblock/proxy/internal/connection_deadlines.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <functional>

namespace quorvel::adblock::proxy {
namespace {

using std::chrono::milliseconds;

TEST(ConnectionDeadlines, EachWaitTakesItsRowOfTheTable) {
  ProxyServerSettings settings;
  settings.connect_timeout = std::chrono::seconds(7);
  settings.idle_timeout = std::chrono::seconds(11);
  settings.head_timeout = std::chrono::seconds(3);
  settings.stall_after_browser_end = milliseconds(1500);
  struct Row {
    ConnectionWait wait;
    bool browser_ended;
    milliseconds want;
  };
  // continue_wait keeps its default; with idle at 11 s, the 1000 ms row is that default.
  const Row rows[] = {
      {ConnectionWait::request_head, false, milliseconds(3000)},
      {ConnectionWait::connect, false, milliseconds(7000)},
      {ConnectionWait::connect, true, milliseconds(7000)},
      {ConnectionWait::response_head, false, milliseconds(11000)},
      // An answer still to begin is waited for however the browser ended.
      {ConnectionWait::response_head, true, milliseconds(11000)},
      {ConnectionWait::response_body, false, milliseconds(11000)},
      {ConnectionWait::response_body, true, milliseconds(1500)},
      {ConnectionWait::transfer, true, milliseconds(11000)},
      {ConnectionWait::continue_answer, false, milliseconds(1000)},
      {ConnectionWait::closing, false, milliseconds(5000)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.wait));
    EXPECT_EQ(wait_limit(settings, row.wait, row.browser_ended), row.want);
  }
  // No wait outlasts the idle limit, the head's and the stall's included.
  settings.idle_timeout = std::chrono::seconds(1);
  // The 3 s head limit and the 1.5 s stall limit both fall to the 1 s idle limit.
  EXPECT_EQ(wait_limit(settings, ConnectionWait::request_head, false), milliseconds(1000));
  EXPECT_EQ(wait_limit(settings, ConnectionWait::response_body, true), milliseconds(1000));
}

// The watchdog, without a socket: a wait past its limit closes the
// connection; one renewed in time does not; the connect limit closes only
// the upstream side.
TEST(ConnectionDeadlines, TheWatchdogClosesOnlyAWaitThatOutlastsItsLimit) {
  ProxyServerSettings settings;
  settings.head_timeout = std::chrono::seconds(1);
  settings.idle_timeout = std::chrono::seconds(1);
  settings.connect_timeout = std::chrono::seconds(1);
  const auto limits = WaitLimits::of(settings);
  boost::asio::io_context io;

  auto idle = std::make_shared<SessionSockets>(io.get_executor(), limits);
  // Nothing renews this wait, so its 1 s head limit closes the connection.
  idle->expect(ConnectionWait::request_head);

  auto connecting = std::make_shared<SessionSockets>(io.get_executor(), limits);
  // The connect limit sets only the upstream deadline, so closed() stays false and only
  // upstream_timed_out() turns true.
  connecting->expect(ConnectionWait::connect);

  // Renewed every 100 ms for 1.5 s: never closed, then let go.
  auto busy = std::make_shared<SessionSockets>(io.get_executor(), limits);
  busy->expect(ConnectionWait::transfer);
  boost::asio::steady_timer tick(io);
  int ticks = 0;
  std::function<void(const boost::system::error_code&)> renew = [&](const boost::system::error_code&) {
    // Each renewal moves the deadline 1 s ahead, and a later deadline does not re-arm the timer.
    // The watchdog wakes at the old deadline, finds it not yet passed, and arms again.
    busy->expect(ConnectionWait::transfer);
    // 15 ticks of 100 ms make 1.5 s, longer than one limit, before end().
    if (++ticks == 15) {
      busy->end();
      idle->end();
      // After its upstream timeout, connecting's watchdog is armed for the far future; without
      // end(), io.run() would not return.
      connecting->end();
      return;
    }
    tick.expires_after(milliseconds(100));
    tick.async_wait(renew);
  };
  tick.expires_after(milliseconds(100));
  tick.async_wait(renew);
  io.run();

  EXPECT_TRUE(idle->closed());
  EXPECT_FALSE(busy->closed());
  EXPECT_FALSE(connecting->closed());
  EXPECT_TRUE(connecting->upstream_timed_out());
}

TEST(ConnectionDeadlines, AHeldPageExpiresAtItsHoldNotAtTheIdleLimit) {
  ProxyServerSettings settings;
  settings.idle_timeout = std::chrono::seconds(60);
  settings.rewrite_hold = milliseconds(200);
  settings.rewrite_hold_longest = milliseconds(10000);
  boost::asio::io_context io;
  auto sockets = std::make_shared<SessionSockets>(io.get_executor(), WaitLimits::of(settings));
  sockets->expect(ConnectionWait::response_head);
  // The hold runs 200 ms from now, far short of the 60 s idle deadline. At 200 ms the watchdog
  // marks the hold expired and arms for the idle deadline, which end() cancels at 600 ms.
  sockets->hold_expires_after(Clock::now());
  boost::asio::steady_timer done(io, milliseconds(600));
  done.async_wait([&](const boost::system::error_code&) { sockets->end(); });
  io.run();
  EXPECT_TRUE(sockets->hold_expired());
  // An expired hold only cancels the upstream read; it does not close the connection.
  EXPECT_FALSE(sockets->closed());
}

}  // namespace
}  // namespace quorvel::adblock::proxy
