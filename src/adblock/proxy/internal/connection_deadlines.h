// A browser connection's deadlines: the table's limits read once from the
// settings (WaitLimits), and SessionSockets, which holds the connection's
// sockets for stop() and the one timer that enforces whichever wait runs
// now. Every read and write of a connection first names its wait
// (expect()); nothing else arms a timer. Testable without a socket: with no
// socket attached a deadline that passes only marks the connection closed.
//
//   auto sockets = std::make_shared<SessionSockets>(strand, WaitLimits::of(settings));
//   sockets->client = &socket;
//   sockets->expect(ConnectionWait::request_head);   // closed past head_timeout
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "adblock/proxy/proxy_server.h"

namespace quorvel::adblock::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The table's limits, read once from the settings: per wait, while the
// browser still sends and once it has ended its side.
struct WaitLimits {
  static constexpr std::size_t kWaits = static_cast<std::size_t>(ConnectionWait::closing) + 1;
  std::array<Clock::duration, kWaits> sending{};
  std::array<Clock::duration, kWaits> ended{};
  Clock::duration hold{};
  Clock::duration hold_longest{};

  static WaitLimits of(const ProxyServerSettings& settings) {
    WaitLimits limits;
    for (std::size_t i = 0; i < kWaits; ++i) {
      limits.sending[i] = wait_limit(settings, static_cast<ConnectionWait>(i), false);
      limits.ended[i] = wait_limit(settings, static_cast<ConnectionWait>(i), true);
    }
    limits.hold = settings.rewrite_hold;
    limits.hold_longest = settings.rewrite_hold_longest;
    return limits;
  }
  Clock::duration operator()(ConnectionWait wait, bool browser_ended) const {
    return (browser_ended ? ended : sending)[static_cast<std::size_t>(wait)];
  }
};

// One connection's sockets, so that stop() can close them from outside, and
// the connection's deadlines. Each read or write first sets the deadline of
// its wait from the table (ConnectionWait: a clock read and a store); one
// timer per connection watches it and wakes only when the deadline may have
// passed, instead of a timer armed and cancelled around every read and
// write. Used only on the connection's own thread or strand, except for
// `strand`.
struct SessionSockets : std::enable_shared_from_this<SessionSockets> {
  SessionSockets(asio::any_io_executor executor, const WaitLimits& limits)
      : strand(executor), limits_(limits), watchdog_(executor) {}

  asio::any_io_executor strand;
  tcp::socket* client = nullptr;
  tcp::socket* upstream = nullptr;
  // Ends the wait for the name lookup of an upstream connect, while it
  // runs: at the connect limit and when the connection ends.
  asio::cancellation_signal lookup;
  // Since when the connection waits for the browser's next request head
  // (steady-clock ticks; 0: busy with a request). Read by the acceptor to
  // pick the connection to shed.
  std::atomic<Clock::rep> idle_since{0};
  // Set once the acceptor chose it to make room (or stop() ended it).
  std::atomic<bool> shed{false};

  void close() {
    closed_ = true;
    boost::system::error_code ec;
    if (client) client->close(ec);
    if (upstream) upstream->close(ec);
    lookup.emit(asio::cancellation_type::terminal);
  }
  bool closed() const { return closed_; }

  void waiting_for_head() { idle_since.store(std::max<Clock::rep>(1, Clock::now().time_since_epoch().count())); }
  void busy() { idle_since.store(0); }
  // The browser has ended its side of a relay: what is left is the other
  // direction draining, which a new connection may cut short, as it may an
  // idle one.
  void browser_ended() { waiting_for_head(); }

  // While the origin is still to answer (or to send the rest of a body),
  // the browser has nothing to say. When its connection fails meanwhile (a
  // reset), the upstream is closed at once instead of at the idle limit;
  // when it ends its side (a half-close, or a closed tab: the two look the
  // same) the answer goes on, under the stall limit once it has begun
  // (browser_sent_end()); when it sends bytes (a pipelined request, or TLS
  // records: a close_notify, an alert) the upstream's pending read is
  // cancelled so that the connection can read them and tell which it is
  // (browser_spoke()).
  void watch_client_gone() {
    if (!client || browser_sent_end_) return;
    browser_spoke_ = false;
    const auto generation = ++watch_generation_;
    client->async_wait(tcp::socket::wait_read, [self = shared_from_this(), generation](const boost::system::error_code& ec) {
      if (ec || generation != self->watch_generation_ || !self->client) return;
      boost::system::error_code peek_ec, ignored;
      char byte = 0;
      self->client->non_blocking(true, ignored);
      const std::size_t n = self->client->receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek_ec);
      self->client->non_blocking(false, ignored);
      if (peek_ec == asio::error::would_block) {
        self->watch_client_gone();
      } else if (!peek_ec && n > 0) {
        self->browser_spoke_ = true;
        if (self->upstream) self->upstream->cancel(ignored);
      } else if (peek_ec == asio::error::eof) {
        self->browser_ended_sending();
      } else {
        self->browser_gone();
      }
    });
  }
  void unwatch_client() {
    ++watch_generation_;
    boost::system::error_code ec;
    if (client) client->cancel(ec);
  }
  bool client_gone() const { return client_gone_; }
  // The browser ended what it sends (its stream, or a TLS close_notify);
  // what it receives goes on. The one wait whose limit that changes (the
  // origin's body) takes it from now on, the one that runs now included.
  void browser_ended_sending() {
    browser_sent_end_ = true;
    if (wait_ == ConnectionWait::response_body) expect(wait_);
  }
  bool browser_sent_end() const { return browser_sent_end_; }
  // The browser's connection failed (a reset, a TLS alert): the upstream
  // is closed at once.
  void browser_gone() {
    client_gone_ = true;
    boost::system::error_code ignored;
    if (upstream) upstream->close(ignored);
  }
  bool browser_spoke() const { return browser_spoke_; }

  // The connection's next wait, with its limit from the table: both sides
  // are closed unless it is over in time. While the upstream connects (name
  // lookup, TCP, TLS) only the connect limit runs, and it closes only the
  // upstream side, so that the browser still gets its error page.
  void expect(ConnectionWait wait) {
    wait_ = wait;
    const auto until = Clock::now() + limits_(wait, browser_sent_end_);
    if (wait == ConnectionWait::connect) {
      deadline_ = Clock::time_point::max();
      upstream_deadline_ = until;
      upstream_timed_out_ = false;
    } else {
      deadline_ = until;
    }
    if (until < armed_for_) arm();
  }
  void upstream_connected() { upstream_deadline_ = Clock::time_point::max(); }
  bool upstream_timed_out() const { return upstream_timed_out_; }

  // Before each read of a page held since `since` for its rewrite (each
  // read returns with the piece it brought, so the hold runs from the last
  // byte exactly): once its body brings no byte for the hold limit, or it
  // is still arriving at the longest hold, the upstream's pending read is
  // cancelled and hold_expired() says why.
  void hold_expires_after(Clock::time_point since) {
    hold_deadline_ = std::min(Clock::now() + limits_.hold, since + limits_.hold_longest);
    hold_expired_ = false;
    if (hold_deadline_ < armed_for_) arm();
  }
  void hold_ended() {
    hold_deadline_ = Clock::time_point::max();
    hold_expired_ = false;
  }
  bool hold_expired() const { return hold_expired_; }

  // The connection is over: the watchdog lets go of it.
  void end() {
    ended_ = true;
    watchdog_.cancel();
  }

 private:
  void arm() {
    armed_for_ = std::min({deadline_, upstream_deadline_, hold_deadline_});
    watchdog_.expires_at(armed_for_);
    watchdog_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      // Aborted: moved to an earlier time (a newer wait is pending), or ended.
      if (ec || self->ended_) return;
      self->armed_for_ = Clock::time_point::max();
      const auto now = Clock::now();
      if (now >= self->deadline_) {
        self->close();
        return;
      }
      boost::system::error_code ignored;
      if (now >= self->upstream_deadline_) {
        self->upstream_deadline_ = Clock::time_point::max();
        self->upstream_timed_out_ = true;
        if (self->upstream) self->upstream->close(ignored);
        self->lookup.emit(asio::cancellation_type::terminal);
      }
      if (now >= self->hold_deadline_) {
        self->hold_deadline_ = Clock::time_point::max();
        self->hold_expired_ = true;
        if (self->upstream) self->upstream->cancel(ignored);
      }
      self->arm();
    });
  }

  const WaitLimits limits_;
  ConnectionWait wait_ = ConnectionWait::request_head;
  asio::steady_timer watchdog_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point upstream_deadline_ = Clock::time_point::max();
  Clock::time_point hold_deadline_ = Clock::time_point::max();
  Clock::time_point armed_for_ = Clock::time_point::max();
  bool upstream_timed_out_ = false;
  bool hold_expired_ = false;
  bool ended_ = false;
  bool closed_ = false;
  bool client_gone_ = false;
  bool browser_sent_end_ = false;
  bool browser_spoke_ = false;
  std::uint64_t watch_generation_ = 0;
};

}  // namespace quorvel::adblock::proxy
