#include "adblock/proxy/proxy_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#ifndef _WIN32
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif
#include <openssl/x509v3.h>

#include <array>
#include <span>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <algorithm>
#include <thread>

#include "adblock/proxy/body_relay.h"
#include "adblock/proxy/proxy_handler.h"
#include "adblock/proxy/stub_response.h"
#include "platform/descriptor_limit.h"
#include "platform/local_socket_owner.h"
#include "util/log.h"

namespace quorvel::adblock::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

const log::Logger kLog{"quorvel_client_lib::adblock::proxy"};

constexpr std::size_t kRelayBuffer = 64 * 1024;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Room reserved in each side's read buffer: a whole TLS record (16 KiB of
// plain text) or a small response with its head in one read. Beast reads
// only 512 bytes into an empty buffer, which split every small response
// into two reads and two writes (two TLS records) to the browser.
constexpr std::size_t kReadBuffer = 16 * 1024;

using TlsStream = beast::ssl_stream<tcp::socket>;
using Clock = std::chrono::steady_clock;

// scheme://host[:port]/rest split for forwarding.
struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string origin_form;  // "/path?query"
};

std::optional<Target> parse_absolute(std::string_view url) {
  Target target;
  std::string_view rest;
  if (url.size() >= 7 && beast::iequals(url.substr(0, 7), "http://")) {
    rest = url.substr(7);
    target.port = "80";
  } else if (url.size() >= 8 && beast::iequals(url.substr(0, 8), "https://")) {
    rest = url.substr(8);
    target.tls = true;
    target.port = "443";
  } else {
    return std::nullopt;
  }
  const auto path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  std::string_view path = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    target.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      target.port = std::string(authority.substr(close + 2));
    }
  } else {
    const auto colon = authority.rfind(':');
    target.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) target.port = std::string(authority.substr(colon + 1));
  }
  if (target.host.empty() || target.port.empty() ||
      target.port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  path = path.substr(0, path.find('#'));
  target.origin_form = path.empty() ? "/" : (path.front() == '?' ? "/" + std::string(path) : std::string(path));
  return target;
}

// host:port of a CONNECT request.
std::optional<std::pair<std::string, std::string>> parse_authority(std::string_view authority) {
  std::string host, port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(authority.substr(1, close - 1));
    port = std::string(authority.substr(close + 2));
  } else {
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(authority.substr(0, colon));
    port = std::string(authority.substr(colon + 1));
  }
  if (host.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::pair{host, port};
}

// Headers meant for one hop only; an upgrade keeps its Connection and
// Upgrade.
template <bool isRequest>
void strip_hop_by_hop(http::header<isRequest>& head, bool keep_upgrade) {
  std::vector<std::string> listed;
  for (auto it = head.find(http::field::connection); it != head.end() && it->name() == http::field::connection; ++it) {
    std::string_view value(it->value().data(), it->value().size());
    for (std::size_t start = 0; start <= value.size();) {
      const auto comma = value.find(',', start);
      std::string_view token = value.substr(start, comma == std::string_view::npos ? value.npos : comma - start);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (!token.empty()) listed.emplace_back(token);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  for (const auto& name : listed) {
    if (keep_upgrade && beast::iequals(name, "upgrade")) continue;
    if (beast::iequals(name, "transfer-encoding") || beast::iequals(name, "content-length")) continue;
    head.erase(name);
  }
  if (!keep_upgrade) {
    head.erase(http::field::connection);
    head.erase(http::field::upgrade);
  }
  head.erase(http::field::keep_alive);
  head.erase(http::field::proxy_connection);
  head.erase(http::field::proxy_authorization);
  head.erase(http::field::te);
}

bool is_upgrade_request(const http::request_header<>& head) {
  return head.find(http::field::upgrade) != head.end() && [&] {
    for (auto it = head.find(http::field::connection); it != head.end() && it->name() == http::field::connection;
         ++it) {
      std::string value(it->value());
      for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (value.find("upgrade") != std::string::npos) return true;
    }
    return false;
  }();
}

beast::flat_buffer reserved_buffer() {
  beast::flat_buffer buffer;
  buffer.reserve(kReadBuffer);
  return buffer;
}

tcp::socket& lowest(tcp::socket& s) { return s; }
tcp::socket& lowest(TlsStream& s) { return s.next_layer(); }

// Whether a kept upstream, between two requests, has ended or holds bytes no
// request asked for: its server closed it (the end of its stream, a
// close_notify, a reset), its keep-alive limit being shorter than the
// browser's pause. Writing into it would succeed; the answer would not come.
// One peek per reuse, on the request path: where the system can, a single
// call that does not change the socket's mode.
bool ended_while_kept(tcp::socket& socket, std::size_t buffered) {
  if (buffered > 0) return true;
  char byte = 0;
#ifdef _WIN32
  boost::system::error_code ec, ignored;
  socket.non_blocking(true, ignored);
  socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  socket.non_blocking(false, ignored);
  return ec != asio::error::would_block;
#else
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
#endif
}

// Whether a request that an origin may have read, and perhaps acted on, can
// be sent to it again unasked: only when repeating it cannot change what it
// did (an idempotent method, RFC 9110 9.2.2) and no body went out that could
// not be sent again. A POST or PATCH, with a body or without, never is.
bool may_send_again(http::verb method, bool has_body) {
  if (has_body) return false;
  switch (method) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::options:
    case http::verb::trace:
    case http::verb::put:
    case http::verb::delete_:
      return true;
    default:
      return false;
  }
}

// Close with a reset, so that a browser never takes a cut-off body for a
// complete one.
void reset(tcp::socket& socket) {
  boost::system::error_code ec;
  if (!socket.is_open()) return;
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

}  // namespace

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

std::chrono::milliseconds wait_limit(const ProxyServerSettings& settings, ConnectionWait wait, bool browser_ended) {
  using std::chrono::milliseconds;
  const milliseconds idle = settings.idle_timeout;
  switch (wait) {
    case ConnectionWait::request_head:
      return std::min<milliseconds>(settings.head_timeout, idle);
    case ConnectionWait::connect:
      return settings.connect_timeout;
    case ConnectionWait::response_head:
    case ConnectionWait::transfer:
      return idle;
    case ConnectionWait::response_body:
      return browser_ended ? std::min<milliseconds>(settings.stall_after_browser_end, idle) : idle;
    case ConnectionWait::closing:
      return std::chrono::seconds(5);
  }
  return idle;
}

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
  // The name lookup of an upstream connect, while it runs.
  tcp::resolver* resolver = nullptr;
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
        if (self->resolver) self->resolver->cancel();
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

namespace {

// A read that met the end of its stream: TCP's, a TLS close_notify, or a
// peer that closed its TCP side without one (as browsers do).
bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

// Passes the end of one direction on to `to`: no more bytes will come.
awaitable<void> pass_end(tcp::socket& to) {
  boost::system::error_code ec;
  to.shutdown(tcp::socket::shutdown_send, ec);
  co_return;
}
awaitable<void> pass_end(TlsStream& to) {
  // A close_notify, and what this peer sends goes on until its own end.
  // OpenSSL's shutdown would wait for the peer's close_notify, reading
  // beside the relay's own read of this stream, so it is told that one
  // came. The mark goes again as soon as the close_notify is made (the
  // shutdown's first step, done as it is started, before anything else
  // runs on this thread), so that no read of the other direction ever sees
  // it: with it, OpenSSL drops what the peer still sends and ends that
  // direction too.
  SSL* native = to.native_handle();
  const int received = SSL_get_shutdown(native) & SSL_RECEIVED_SHUTDOWN;
  SSL_set_shutdown(native, SSL_get_shutdown(native) | SSL_RECEIVED_SHUTDOWN);
  boost::system::error_code ec;
  auto done = asio::redirect_error(use_awaitable, ec);
  co_await asio::async_initiate<decltype(done), void(boost::system::error_code)>(
      [&](auto handler) {
        to.async_shutdown(std::move(handler));
        SSL_set_shutdown(native, (SSL_get_shutdown(native) & ~SSL_RECEIVED_SHUTDOWN) | received);
      },
      done);
  lowest(to).shutdown(tcp::socket::shutdown_send, ec);
}

// One direction of a relay: copies from `from` to `to` until `from` ends,
// then passes the end on. Returns once it has; throws when either side
// fails (a reset, a failed write), which ends the other direction too.
template <typename From, typename To>
awaitable<void> copy_to_end(From& from, To& to, SessionSockets& sockets, bool from_browser) {
  std::vector<char> buffer(kRelayBuffer);
  for (;;) {
    sockets.expect(ConnectionWait::transfer);
    boost::system::error_code ec;
    const std::size_t n = co_await from.async_read_some(asio::buffer(buffer), asio::redirect_error(use_awaitable, ec));
    if (is_end_of_stream(ec)) break;
    if (ec) throw boost::system::system_error(ec);
    sockets.expect(ConnectionWait::transfer);
    co_await asio::async_write(to, asio::buffer(buffer.data(), n), use_awaitable);
  }
  sockets.expect(ConnectionWait::transfer);
  co_await pass_end(to);
  if (from_browser) sockets.browser_ended();
}

// Relays bytes both ways between the browser and the origin until both
// directions have ended, or one failed.
template <typename Browser, typename Origin>
awaitable<void> relay(Browser& browser, Origin& origin, SessionSockets& sockets) {
  try {
    co_await (copy_to_end(browser, origin, sockets, true) && copy_to_end(origin, browser, sockets, false));
  } catch (const std::exception&) {
    // A side failed: the connection ends, both sockets with it.
  }
}

}  // namespace

// The proxy's own serving threads, one event loop each. Owned by the
// ProxyServer, never by a connection, so that no serving thread ever has to
// join itself.
struct ProxyServer::Lanes {
  struct Lane {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Lane>> lanes;

  explicit Lanes(unsigned count) {
    for (unsigned i = 0; i < count; ++i) lanes.push_back(std::make_unique<Lane>());
  }
  void run() {
    for (auto& lane : lanes) {
      lane->thread = std::thread([io = &lane->io] {
#ifdef __linux__
        pthread_setname_np(pthread_self(), "quorvel-proxy");  // for top and perf
#endif
        io->run();
      });
    }
  }
  // The loops end once their connections have.
  void release() {
    for (auto& lane : lanes) lane->work.reset();
  }
  ~Lanes() {
    release();
    for (auto& lane : lanes) {
      if (!lane->thread.joinable()) continue;
      if (lane->thread.get_id() == std::this_thread::get_id())
        lane->thread.detach();
      else
        lane->thread.join();
    }
  }
};

struct ProxyServer::Impl : std::enable_shared_from_this<ProxyServer::Impl> {
  Impl(asio::any_io_executor executor, ProxyServerSettings settings,
       std::shared_ptr<const filter_engine::FilterEngineHolder> engine, SharedAdblockStats stats)
      : executor(std::move(executor)),
        acceptor_strand(asio::make_strand(this->executor)),
        acceptor(acceptor_strand),
        settings(std::move(settings)),
        upstream_tls(ssl::context::tls_client),
        rewrite_budget(this->settings.rewrite_budget ? this->settings.rewrite_budget : RewriteBudget::process()),
        prototype(std::move(engine), std::move(stats), this->executor, this->settings.recent_requests, rewrite_budget),
        rewrite_pool(std::max(1u, this->settings.rewrite_threads)),
        wait_limits(WaitLimits::of(this->settings)),
        max_connections(connection_cap(this->settings.max_connections)) {}

  static std::size_t connection_cap(std::size_t configured) {
    if (configured > 0) return configured;
    const auto limit = platform::descriptor_limit();
    if (!limit) return 4096;
    return std::clamp<std::size_t>(static_cast<std::size_t>(*limit / 4), 64, 4096);
  }

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> acceptor_strand;
  tcp::acceptor acceptor;
  ProxyServerSettings settings;
  ssl::context upstream_tls;
  std::shared_ptr<RewriteBudget> rewrite_budget;
  AdblockProxyHandler prototype;
  // Decoding, injecting and encoding a page takes milliseconds to seconds
  // of CPU: on a serving thread it would stall every connection there.
  asio::thread_pool rewrite_pool;
  const WaitLimits wait_limits;
  const std::size_t max_connections;
  // "Failed to accept" at most once per interval (out of descriptors it
  // repeats for every try); the suppressed ones are counted.
  Clock::time_point last_accept_log{};
  std::size_t accept_errors_unlogged = 0;
  std::shared_ptr<CertificateAuthority> authority;
  std::atomic<bool> serving{false};
  std::atomic<bool> stopped{false};
  // The serving threads' executors; empty: strands of `executor`.
  std::vector<asio::any_io_executor> lane_executors;
  std::size_t next_lane = 0;  // on the acceptor's strand
  // Whether the serving threads' loops still exist; a connection is handed
  // to one only under this lock.
  std::mutex lanes_mutex;
  bool lanes_alive = false;

  std::mutex sessions_mutex;
  std::set<std::shared_ptr<SessionSockets>> sessions;

  awaitable<void> accept_loop();
  awaitable<void> session(tcp::socket socket, std::shared_ptr<SessionSockets> sockets);
  // Registers a new connection; closes the longest idle one when the cap is
  // reached. False: no room (every connection is busy), refuse it.
  bool admit(const std::shared_ptr<SessionSockets>& sockets);
  // Closes the connection idle the longest; false when none is idle.
  bool shed_oldest_idle();
  void log_accept_error(const boost::system::error_code& ec);
  // Whether the browser's end of `socket` is our own user's; another
  // account's connection is closed before a byte of it is read or counted,
  // and logged once per account. On the acceptor's strand.
  bool serves_peer(tcp::socket& socket);
  std::shared_ptr<platform::LocalSocketOwners> socket_owners;
  std::set<std::string> refused_accounts;
  std::size_t refused_unlogged = 0;

  // Per connection.
  struct Upstream {
    std::string key;  // "tls host:port" or "tcp host:port"
    std::unique_ptr<tcp::socket> plain;
    std::unique_ptr<TlsStream> tls;
    beast::flat_buffer buffer;  // room reserved once connected
    bool reused = false;
    tcp::socket& socket() { return tls ? lowest(*tls) : lowest(*plain); }
  };
  static bool ended_while_kept(Upstream& up) { return proxy::ended_while_kept(up.socket(), up.buffer.size()); }
  struct ForwardError {
    std::string message;
    bool certificate = false;
  };

  // The browser's side of a connection: its stream (the socket, or TLS
  // inside an intercepted tunnel), the bytes read ahead of the next head,
  // and the upstream kept for its requests.
  template <typename Client>
  struct Browser {
    Client& client;
    beast::flat_buffer& buffer;
    SessionSockets& sockets;
    // Inside a tunnel: the authority its requests' URLs are built with.
    std::optional<std::string> tunnel_authority;
    bool tunnel_tls = false;
    Upstream up{};
  };
  using RequestParser = http::request_parser<http::buffer_body>;
  using ResponseParser = http::response_parser<http::buffer_body>;
  // Where a stage leaves the connection: at the next request head
  // (keep-alive), or at its end.
  enum class Next { request, end };
  // How a response leaves both sides once it is sent.
  struct ResponseEnd {
    bool keep_alive = false;           // the browser's connection
    bool upstream_keep_alive = false;  // the origin's
  };

  // Connects (or reuses `up`) under the connect limit alone; the idle limit
  // runs again once it is done, either way.
  awaitable<std::optional<ForwardError>> connect_upstream(Upstream& up, const Target& target, SessionSockets& sockets);
  awaitable<std::optional<ForwardError>> open_upstream(Upstream& up, const Target& target, SessionSockets& sockets,
                                                       const std::string& key);

  // Reads an upstream reply's head, or the next piece of its body, into
  // `parser`, over whichever stream the connection is.
  awaitable<void> read_upstream_head(Upstream& up, SessionSockets& sockets, ResponseParser& parser,
                                     boost::system::error_code& ec) {
    sockets.expect(ConnectionWait::response_head);
    if (up.tls) {
      co_await http::async_read_header(*up.tls, up.buffer, parser, asio::redirect_error(use_awaitable, ec));
    } else {
      co_await http::async_read_header(*up.plain, up.buffer, parser, asio::redirect_error(use_awaitable, ec));
    }
  }
  // One read of the origin's stream into its buffer, as `wait`: what one
  // read brings goes on as it comes (a body that trickles is not held back
  // until a buffer fills), each piece renewing the read's limit. The end of
  // the stream, with a close_notify or without, is eof.
  awaitable<void> read_upstream_some(Upstream& up, SessionSockets& sockets, ConnectionWait wait,
                                     boost::system::error_code& ec) {
    sockets.expect(wait);
    auto done = asio::redirect_error(use_awaitable, ec);
    const auto space = up.buffer.prepare(kRelayBuffer);
    const std::size_t n = up.tls ? co_await up.tls->async_read_some(space, done)
                                 : co_await up.plain->async_read_some(space, done);
    up.buffer.commit(n);
    if (is_end_of_stream(ec)) ec = asio::error::eof;
  }
  // Writes of a body or a reply, each under the transfer limit of its own.
  template <typename Client>
  static auto browser_sink(Browser<Client>& browser) {
    return [&browser](std::span<const asio::const_buffer> buffers, boost::system::error_code& ec) -> awaitable<void> {
      browser.sockets.expect(ConnectionWait::transfer);
      co_await asio::async_write(browser.client, buffers, asio::redirect_error(use_awaitable, ec));
    };
  }
  static auto upstream_sink(Upstream& up, SessionSockets& sockets) {
    return [&up, &sockets](std::span<const asio::const_buffer> buffers,
                           boost::system::error_code& ec) -> awaitable<void> {
      sockets.expect(ConnectionWait::transfer);
      if (up.tls)
        co_await asio::async_write(*up.tls, buffers, asio::redirect_error(use_awaitable, ec));
      else
        co_await asio::async_write(*up.plain, buffers, asio::redirect_error(use_awaitable, ec));
    };
  }
  // One of the proxy's own replies (a stub, an error page, a 502), its body
  // through the same writes as any other. False: the write failed.
  template <typename Client>
  awaitable<bool> send_reply(Browser<Client>& browser, const Reply& reply) {
    const auto result = co_await send_whole(browser_sink(browser), serialize_head(reply.base()), reply.body());
    co_return result.end == RelayEnd::whole;
  }

  // A connection's life, one stage after the other: the head, the decision
  // on it, then a relay (tunnel, upgrade) or an exchange with the origin,
  // and the end of the response, which leads to the next head or the end.
  template <typename Client>
  awaitable<void> serve_requests(Browser<Client>& browser);
  template <typename Client>
  awaitable<bool> read_head(Browser<Client>& browser, RequestParser& request);
  template <typename Client>
  awaitable<Next> decide(Browser<Client>& browser, RequestParser& request);
  awaitable<void> open_tunnel(Browser<tcp::socket>& browser, const std::string& authority);
  awaitable<void> relay_tunnel(Browser<tcp::socket>& browser, const std::string& host, const std::string& port);
  awaitable<void> intercept_tunnel(Browser<tcp::socket>& browser, const std::string& host, const std::string& port,
                                   const std::string& authority);
  template <typename Client>
  awaitable<Next> exchange(Browser<Client>& browser, RequestParser& request, const AdblockProxyHandler& handler,
                           const Target& target);
  template <typename Client>
  awaitable<bool> send_request(Browser<Client>& browser, RequestParser& request, const Target& target,
                               BodyFraming framing, bool expect_continue);
  // What the wait for a response head came to: the head, a failure (the
  // browser has gone, or got its 502), or, when asked to tell it apart, an
  // upstream that ended before a byte of the answer.
  enum class Head { received, failed, ended_unanswered };
  template <typename Client>
  awaitable<Head> receive_response_head(Browser<Client>& browser, ResponseParser& response, http::verb method,
                                        bool tell_unanswered);
  template <typename Client>
  awaitable<void> relay_upgrade(Browser<Client>& browser, ResponseParser& response);
  template <typename Client>
  // A rewrite that does not happen leaves what it had buffered in `passed`
  // and the bytes read that it did not take in `tail`; `decoder` goes on
  // from there.
  awaitable<std::optional<Next>> rewrite_page(Browser<Client>& browser, ResponseParser& response, BodyDecoder& decoder,
                                              HtmlRewrite& rewrite, ResponseEnd end, std::string& passed,
                                              std::string& tail);
  template <typename Client>
  // `passed`, then `tail`, go out first. `rewrite`: the one that gave up
  // `passed` (counted until it is sent).
  awaitable<Next> pass_through(Browser<Client>& browser, ResponseParser& response, BodyDecoder& decoder,
                               std::string passed, std::string tail, HtmlRewrite* rewrite, ResponseEnd end);
  template <typename Client>
  awaitable<Next> end_response(Browser<Client>& browser, ResponseEnd end);

  // Waits for the origin (`read`: one upstream read into `ec`) while
  // watching the browser. False: the browser has gone (the upstream is
  // closed). A browser that spoke meanwhile is heard, then the read goes on;
  // a hold that expired ends it with operation_aborted and hold_expired().
  template <typename Client, typename Read>
  awaitable<bool> await_origin(Browser<Client>& browser, Read read, boost::system::error_code& ec);
  template <typename Client>
  awaitable<bool> hear_browser(Browser<Client>& browser);
};

ProxyServer::~ProxyServer() {
  stop();
  if (impl_) {
    std::lock_guard lock(impl_->lanes_mutex);
    impl_->lanes_alive = false;
  }
  lanes_.reset();  // waits for the connections' ends
}

std::string port_in_use_text(std::uint16_t port) {
  return fmt::format("Port {} is in use by another program, so ad blocking cannot start", port);
}

unsigned default_serving_threads() {
  return std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u);
}

Result<std::shared_ptr<ProxyServer>> ProxyServer::start(
    asio::any_io_executor executor, ProxyServerSettings settings,
    std::shared_ptr<const filter_engine::FilterEngineHolder> engine, SharedAdblockStats stats) {
  auto fail = [](AppError error) -> Result<std::shared_ptr<ProxyServer>> {
    kLog.error("MITM proxy error", {{"error", error.text()}});
    return error;
  };
  // The engine tells once per rule when a check's regex budget left a rule
  // unmatched; that is worth a line in the log, as the rule never blocks.
  static std::once_flag reporter_installed;
  std::call_once(reporter_installed, [] {
    filter_engine::set_regex_skip_reporter([](std::string_view pattern) {
      kLog.warn("Regex rule past the work bound of a check, counted as not matching", {{"rule", pattern}});
    });
  });
  auto authority =
      CertificateAuthority::load(settings.ca_cert_path, settings.ca_key_path, settings.certificate_cache_hosts);
  if (!authority) return fail(authority.error());

  auto impl = std::make_shared<Impl>(executor, settings, std::move(engine), std::move(stats));
  impl->authority = *authority;
  impl->socket_owners = settings.socket_owners ? settings.socket_owners : platform::make_local_socket_owners();
  boost::system::error_code ec;
  impl->upstream_tls.set_default_verify_paths(ec);
  if (!ec && settings.extra_upstream_ca) impl->upstream_tls.load_verify_file(settings.extra_upstream_ca->string(), ec);
  if (ec) return fail(AppError::other("MITM proxy error: cannot load the upstream trust roots: " + ec.message()));
  impl->upstream_tls.set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(impl->upstream_tls.native_handle(), TLS1_2_VERSION);

  kLog.info("MITM proxy started",
            {{"addr", fmt::format("{}:{}", settings.listen_addr.address().to_string(), settings.listen_addr.port())}});
  impl->acceptor.open(settings.listen_addr.protocol(), ec);
  // On Linux a second listener cannot bind the port even with this option;
  // it only lets a restart bind while old connections linger in TIME_WAIT.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(settings.listen_addr, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec == asio::error::address_in_use) {
    kLog.error("MITM proxy error", {{"error", "MITM proxy error: " + ec.message()}});
    return AppError::other(port_in_use_text(settings.listen_addr.port()));
  }
  if (ec) return fail(AppError::other("MITM proxy error: " + ec.message()));

  auto server = std::shared_ptr<ProxyServer>(new ProxyServer());
  if (settings.serving_threads > 0) {
    server->lanes_ = std::make_unique<Lanes>(settings.serving_threads);
    for (auto& lane : server->lanes_->lanes) impl->lane_executors.push_back(lane->io.get_executor());
    impl->lanes_alive = true;
    server->lanes_->run();
  }
  server->endpoint_ = impl->acceptor.local_endpoint();
  server->authority_ = impl->authority;
  server->impl_ = impl;
  impl->serving = true;
  asio::co_spawn(impl->acceptor_strand, impl->accept_loop(), asio::detached);
  return server;
}

void ProxyServer::stop() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  impl_->serving = false;
  auto impl = impl_;
  asio::post(impl->acceptor_strand, [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
  {
    std::lock_guard lock(impl->sessions_mutex);
    for (const auto& sockets : impl->sessions) asio::post(sockets->strand, [sockets] { sockets->close(); });
  }
  // Under the hand-off lock: a connection accepted at this moment is either
  // on its thread already (and sees the stop when it starts) or not handed
  // over at all.
  std::lock_guard lock(impl->lanes_mutex);
  if (lanes_) lanes_->release();
}

bool ProxyServer::serving() const { return impl_ && impl_->serving; }

std::size_t ProxyServer::connections() const {
  if (!impl_) return 0;
  std::lock_guard lock(impl_->sessions_mutex);
  return impl_->sessions.size();
}

std::size_t ProxyServer::max_connections() const { return impl_ ? impl_->max_connections : 0; }

std::size_t ProxyServer::idle_connections() const {
  if (!impl_) return 0;
  std::lock_guard lock(impl_->sessions_mutex);
  std::size_t idle = 0;
  for (const auto& session : impl_->sessions) idle += !session->shed && session->idle_since.load() != 0 ? 1 : 0;
  return idle;
}

bool ProxyServer::Impl::shed_oldest_idle() {
  std::shared_ptr<SessionSockets> oldest;
  Clock::rep oldest_since = 0;
  {
    std::lock_guard lock(sessions_mutex);
    for (const auto& candidate : sessions) {
      if (candidate->shed) continue;
      const Clock::rep since = candidate->idle_since.load();
      if (since != 0 && (!oldest || since < oldest_since)) {
        oldest = candidate;
        oldest_since = since;
      }
    }
    if (!oldest) return false;
    oldest->shed = true;
  }
  asio::post(oldest->strand, [oldest] { oldest->close(); });
  return true;
}

bool ProxyServer::Impl::admit(const std::shared_ptr<SessionSockets>& sockets) {
  std::size_t live = 0;
  {
    std::lock_guard lock(sessions_mutex);
    for (const auto& other : sessions) live += other->shed ? 0 : 1;
    if (live < max_connections) {
      sessions.insert(sockets);
      return true;
    }
  }
  if (!shed_oldest_idle()) return false;
  std::lock_guard lock(sessions_mutex);
  sessions.insert(sockets);
  return true;
}

void ProxyServer::Impl::log_accept_error(const boost::system::error_code& ec) {
  constexpr auto kInterval = std::chrono::seconds(10);
  const auto now = Clock::now();
  if (last_accept_log != Clock::time_point{} && now - last_accept_log < kInterval) {
    ++accept_errors_unlogged;
    return;
  }
  last_accept_log = now;
  if (accept_errors_unlogged > 0)
    kLog.error(fmt::format("Failed to accept incoming connection: {}", ec.message()),
               {{"suppressed", accept_errors_unlogged}});
  else
    kLog.error(fmt::format("Failed to accept incoming connection: {}", ec.message()));
  accept_errors_unlogged = 0;
}

bool ProxyServer::Impl::serves_peer(tcp::socket& socket) {
  boost::system::error_code ec;
  const auto ours = socket.local_endpoint(ec);
  const auto theirs = ec ? tcp::endpoint{} : socket.remote_endpoint(ec);
  platform::SocketOwner owner;
  if (!ec && platform::peer_is_current_user(*socket_owners, ours, theirs, &owner)) return true;
  reset(socket);
  // Once per account, and for a bounded number of them: a flood of
  // another account's connections writes a line or two, not one each.
  constexpr std::size_t kAccountsLogged = 32;
  const std::string account = owner.account.empty() ? "unknown" : owner.account;
  if (refused_accounts.contains(account)) return false;
  if (refused_accounts.size() >= kAccountsLogged) {
    if (refused_unlogged++ == 0) kLog.warn("Refused connections of further accounts; not logged one by one");
    return false;
  }
  refused_accounts.insert(account);
  // Only what is known: an owner that cannot be told (the browser's socket
  // had already gone, as when a connection ends right after its connect, or
  // the table could not be read) is refused as if it were someone else's,
  // but not named as another account's.
  if (owner.account.empty()) {
    kLog.warn("Refused a connection whose owner could not be told");
  } else {
    kLog.warn("Refused a connection from another account's program", {{"owner", account}});
  }
  return false;
}

awaitable<void> ProxyServer::Impl::accept_loop() {
  auto self = shared_from_this();
  asio::steady_timer pause(acceptor_strand);
  while (!stopped) {
    auto strand = asio::make_strand(executor);
    tcp::socket socket(strand);
    boost::system::error_code ec;
    co_await acceptor.async_accept(socket, asio::redirect_error(use_awaitable, ec));
    if (stopped || ec == asio::error::operation_aborted) break;
    if (ec) {
      log_accept_error(ec);
      // Out of descriptors: an idle connection gives one back. Either way
      // give the system a moment instead of spinning on the same error.
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) shed_oldest_idle();
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    if (!serves_peer(socket)) continue;
    // A connection lives on one serving thread (round robin) when the proxy
    // has threads of its own, else on a strand of its own.
    if (!lane_executors.empty()) {
      std::lock_guard lock(lanes_mutex);
      if (!lanes_alive || stopped) break;
      const auto protocol = settings.listen_addr.protocol();
      const auto lane = lane_executors[next_lane];
      next_lane = (next_lane + 1) % lane_executors.size();
      boost::system::error_code moved_ec;
      const auto handle = socket.release(moved_ec);
      if (!moved_ec) {
        tcp::socket on_lane(lane);
        on_lane.assign(protocol, handle, moved_ec);
        if (moved_ec) {
#ifdef _WIN32
          ::closesocket(handle);
#else
          ::close(handle);
#endif
          continue;
        }
        auto sockets = std::make_shared<SessionSockets>(lane, wait_limits);
        if (!admit(sockets)) {
          reset(on_lane);
          continue;
        }
        asio::co_spawn(lane, session(std::move(on_lane), std::move(sockets)), asio::detached);
        continue;
      }
      // The system cannot move the socket: it stays on its strand.
    }
    auto sockets = std::make_shared<SessionSockets>(strand, wait_limits);
    if (!admit(sockets)) {
      reset(socket);
      continue;
    }
    asio::co_spawn(strand, session(std::move(socket), std::move(sockets)), asio::detached);
  }
  serving = false;
}

awaitable<std::optional<ProxyServer::Impl::ForwardError>> ProxyServer::Impl::connect_upstream(
    Upstream& up, const Target& target, SessionSockets& sockets) {
  const std::string key = fmt::format("{} {}:{}", target.tls ? "tls" : "tcp", target.host, target.port);
  if (up.key == key && up.socket().is_open() && !ended_while_kept(up)) {
    up.reused = true;
    co_return std::nullopt;
  }
  sockets.upstream = nullptr;
  up = Upstream{};
  sockets.expect(ConnectionWait::connect);
  auto failure = co_await open_upstream(up, target, sockets, key);
  sockets.upstream_connected();
  sockets.expect(ConnectionWait::transfer);
  co_return failure;
}

awaitable<std::optional<ProxyServer::Impl::ForwardError>> ProxyServer::Impl::open_upstream(
    Upstream& up, const Target& target, SessionSockets& sockets, const std::string& key) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  sockets.resolver = &resolver;
  auto endpoints = co_await resolver.async_resolve(target.host, target.port, asio::redirect_error(use_awaitable, ec));
  sockets.resolver = nullptr;
  if (ec)
    co_return ForwardError{fmt::format("cannot resolve {}: {}", target.host,
                                       sockets.upstream_timed_out() ? "timed out" : ec.message())};

  auto stream = std::make_unique<tcp::socket>(ex);
  sockets.upstream = stream.get();
  co_await asio::async_connect(*stream, endpoints, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    sockets.upstream = nullptr;
    co_return ForwardError{fmt::format("cannot connect to {}:{}: {}", target.host, target.port,
                                       sockets.upstream_timed_out() ? "timed out" : ec.message())};
  }
  stream->set_option(tcp::no_delay(true), ec);
  up.buffer.reserve(kReadBuffer);
  if (!target.tls) {
    up.plain = std::move(stream);
    up.key = key;
    co_return std::nullopt;
  }
  auto tls = std::make_unique<TlsStream>(std::move(*stream), upstream_tls);
  sockets.upstream = &lowest(*tls);
  SSL* native = tls->native_handle();
  boost::system::error_code not_ip;
  asio::ip::make_address(target.host, not_ip);
  if (not_ip) {
    SSL_set_tlsext_host_name(native, target.host.c_str());
    SSL_set1_host(native, target.host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), target.host.c_str());
  }
  static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(native, kHttp11, sizeof kHttp11);
  co_await tls->async_handshake(ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    const long verify = SSL_get_verify_result(native);
    sockets.upstream = nullptr;
    if (verify != X509_V_OK)
      co_return ForwardError{fmt::format("certificate of {} not accepted: {}", target.host,
                                         X509_verify_cert_error_string(verify)),
                             true};
    co_return ForwardError{fmt::format("TLS handshake with {} failed: {}", target.host,
                                       sockets.upstream_timed_out() ? "timed out" : ec.message())};
  }
  up.tls = std::move(tls);
  up.key = key;
  co_return std::nullopt;
}

awaitable<void> ProxyServer::Impl::session(tcp::socket socket, std::shared_ptr<SessionSockets> sockets) {
  auto self = shared_from_this();
  tcp::socket client(std::move(socket));
  sockets->client = &client;
  boost::system::error_code ec;
  if (stopped || sockets->closed()) {
    sockets->end();
    sockets->client = nullptr;
    std::lock_guard lock(sessions_mutex);
    sessions.erase(sockets);
    co_return;
  }
  client.set_option(tcp::no_delay(true), ec);
  beast::flat_buffer buffer = reserved_buffer();
  {
    Browser<tcp::socket> browser{client, buffer, *sockets};
    try {
      co_await serve_requests(browser);
    } catch (const std::exception&) {
      // A connection's failure ends that connection only.
    }
    sockets->end();
    sockets->client = nullptr;
    sockets->upstream = nullptr;
  }
  client.close(ec);
  std::lock_guard lock(sessions_mutex);
  sessions.erase(sockets);
}

template <typename Client>
awaitable<void> ProxyServer::Impl::serve_requests(Browser<Client>& browser) {
  for (;;) {
    RequestParser request;
    if (!co_await read_head(browser, request)) co_return;
    if (co_await decide(browser, request) == Next::end) co_return;
  }
}

// Head: the wait for the browser's next request head (its first, or the
// next on a keep-alive connection), the one wait the head limit bounds.
// False: the browser ended, stayed silent past the limit or sent no HTTP.
template <typename Client>
awaitable<bool> ProxyServer::Impl::read_head(Browser<Client>& browser, RequestParser& request) {
  request.header_limit(kHeaderLimit);
  request.body_limit(boost::none);
  browser.sockets.expect(ConnectionWait::request_head);
  browser.sockets.waiting_for_head();
  boost::system::error_code ec;
  co_await http::async_read_header(browser.client, browser.buffer, request, asio::redirect_error(use_awaitable, ec));
  browser.sockets.busy();
  if (ec) co_return false;
  // The request's own waits from here on.
  browser.sockets.expect(ConnectionWait::transfer);
  co_return true;
}

// Decision: the filter's verdict, then what the request asks for: a stub in
// its place, a tunnel, a refusal, or the exchange with its origin.
template <typename Client>
awaitable<ProxyServer::Impl::Next> ProxyServer::Impl::decide(Browser<Client>& browser, RequestParser& parser) {
  auto& request = parser.get();
  const auto framing = request_body_framing(request.base());
  const bool has_body = !framing || framing->kind != Framing::none;
  std::string url;
  if (browser.tunnel_authority) {
    const std::string_view target(request.target().data(), request.target().size());
    url = target.starts_with("/")
              ? fmt::format("{}://{}{}", browser.tunnel_tls ? "https" : "http", *browser.tunnel_authority, target)
              : std::string(target);
  } else {
    url = std::string(request.target());
  }

  AdblockProxyHandler handler = prototype;
  if (auto stub = handler.on_request(request.base(), url)) {
    // The stub carries its own length headers (none on a 204).
    stub->keep_alive(request.keep_alive() && !has_body);
    if (!co_await send_reply(browser, *stub)) co_return Next::end;
    co_return stub->keep_alive() ? Next::request : Next::end;
  }

  if (request.method() == http::verb::connect) {
    // No tunnels inside tunnels.
    if constexpr (std::is_same_v<Client, tcp::socket>) {
      if (!browser.tunnel_authority) co_await open_tunnel(browser, url);
    }
    co_return Next::end;
  }

  const auto target = parse_absolute(url);
  if (!target) {
    http::response<http::string_body> bad{http::status::bad_request, 11};
    bad.set(http::field::content_type, "text/plain");
    bad.body() = "This is a proxy: requests need an absolute URL.\n";
    bad.keep_alive(false);
    bad.prepare_payload();
    co_await send_reply(browser, bad);
    co_return Next::end;
  }
  co_return co_await exchange(browser, parser, handler, *target);
}

// CONNECT: the browser gets its tunnel at once. One that starts with a TLS
// handshake record (0x16) is intercepted and its requests served like any
// other; anything else is relayed as bytes, and so is a tunnel whose
// browser sends nothing within a short wait (a server that speaks first),
// except on port 443. Ends with the tunnel.
awaitable<void> ProxyServer::Impl::open_tunnel(Browser<tcp::socket>& browser, const std::string& authority_text) {
  const auto authority_parts = parse_authority(authority_text);
  if (!authority_parts) {
    Reply bad{http::status::bad_request, 11};
    bad.keep_alive(false);
    co_await send_reply(browser, bad);
    co_return;
  }
  const auto& [host, port] = *authority_parts;
  // What the connection kept for earlier requests is of no use to the tunnel.
  browser.sockets.upstream = nullptr;
  browser.up = Upstream{};
  static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
  co_await asio::async_write(browser.client, asio::buffer(kEstablished), use_awaitable);

  browser.sockets.expect(ConnectionWait::request_head);
  if (browser.buffer.size() == 0) {
    browser.sockets.waiting_for_head();
    boost::system::error_code wait_ec, quiet_ec;
    bool spoke = true;
    if (port == "443") {
      // No server speaks first on the TLS port: the browser's handshake is
      // waited for under the head limit, which closes a silent tunnel.
      co_await browser.client.async_wait(tcp::socket::wait_read, asio::redirect_error(use_awaitable, wait_ec));
      if (wait_ec) co_return;
    } else {
      asio::steady_timer quiet(browser.client.get_executor(), settings.speak_first_wait);
      const auto first = co_await (
          browser.client.async_wait(tcp::socket::wait_read, asio::redirect_error(use_awaitable, wait_ec)) ||
          quiet.async_wait(asio::redirect_error(use_awaitable, quiet_ec)));
      spoke = first.index() == 0;
    }
    if (spoke) {
      auto space = browser.buffer.prepare(4096);
      const std::size_t n = co_await browser.client.async_read_some(space, use_awaitable);
      browser.buffer.commit(n);
    }
    browser.sockets.busy();
  }
  const bool is_tls =
      browser.buffer.size() > 0 && static_cast<const unsigned char*>(browser.buffer.data().data())[0] == 0x16;
  if (is_tls)
    co_await intercept_tunnel(browser, host, port, authority_text);
  else
    co_await relay_tunnel(browser, host, port);
}

// A tunnel of bytes we do not read, relayed until both ends have ended or
// one failed.
awaitable<void> ProxyServer::Impl::relay_tunnel(Browser<tcp::socket>& browser, const std::string& host,
                                                const std::string& port) {
  const Target target{false, host, port, "/"};
  if (auto failed = co_await connect_upstream(browser.up, target, browser.sockets)) {
    kLog.error(fmt::format("Failed to forward request: {}", failed->message));
    co_return;
  }
  if (browser.buffer.size() > 0) co_await asio::async_write(*browser.up.plain, browser.buffer.data(), use_awaitable);
  browser.buffer.consume(browser.buffer.size());
  co_await relay(browser.client, *browser.up.plain, browser.sockets);
}

// TLS terminated with a certificate for the tunnel's host; the requests
// inside go through every stage again. Ends with the tunnel.
awaitable<void> ProxyServer::Impl::intercept_tunnel(Browser<tcp::socket>& browser, const std::string& host,
                                                    const std::string& port, const std::string& authority_text) {
  auto context = authority->server_context(host);
  if (!context) {
    kLog.warn("Failed to intercept TLS", {{"host", host}, {"error", context.error().text()}});
    co_return;
  }
  TlsStream tls(std::move(browser.client), **context);
  browser.sockets.client = &lowest(tls);
  browser.sockets.expect(ConnectionWait::request_head);
  boost::system::error_code ec;
  const std::size_t used = co_await tls.async_handshake(ssl::stream_base::server, browser.buffer.data(),
                                                        asio::redirect_error(use_awaitable, ec));
  if (!ec) {
    browser.buffer.consume(used);
    const std::string url_authority =
        port == "443" ? (host.find(':') != std::string::npos ? "[" + host + "]" : host) : authority_text;
    Browser<TlsStream> inside{tls, browser.buffer, browser.sockets, url_authority, true};
    try {
      co_await serve_requests(inside);
    } catch (const std::exception&) {
    }
    browser.sockets.upstream = nullptr;
  }
  browser.sockets.client = &browser.client;
  lowest(tls).close(ec);
}

// Exchange: the request goes to its origin and the response comes back:
// relayed as bytes once the origin took an upgrade, rewritten (an HTML page
// with something to inject), or passed through as it comes.
template <typename Client>
awaitable<ProxyServer::Impl::Next> ProxyServer::Impl::exchange(Browser<Client>& browser, RequestParser& parser,
                                                               const AdblockProxyHandler& handler,
                                                               const Target& target) {
  auto& request = parser.get();
  const auto request_framing = request_body_framing(request.base());
  if (!request_framing) {
    // A body whose end cannot be found: forwarding it would let the origin
    // and the proxy read different requests out of the same bytes.
    http::response<http::string_body> bad{http::status::bad_request, 11};
    bad.set(http::field::content_type, "text/plain");
    bad.body() = "This request's body has no length the proxy can read.\n";
    bad.keep_alive(false);
    bad.prepare_payload();
    co_await send_reply(browser, bad);
    co_return Next::end;
  }
  const bool upgrade = is_upgrade_request(request.base());
  const bool client_keep_alive = request.keep_alive();
  const http::verb method = request.method();
  const bool has_body = request_framing->kind != Framing::none;
  // The proxy says "go on" itself once the origin has the head, so that
  // the client does not sit out its wait for a 100 that the origin sends
  // only to the proxy.
  const bool expect_continue = has_body && expects_continue(request.base());
  if (expect_continue) request.erase(http::field::expect);
  request.target(target.origin_form);
  strip_hop_by_hop(request.base(), upgrade);
  // A chunked body's length is its chunks'.
  if (request_framing->kind == Framing::chunked) request.erase(http::field::content_length);
  if (request.find(http::field::host) == request.end()) request.set(http::field::host, target.host);
  request.version(11);
  // A kept upstream can end under a request however it was checked (its
  // server's close crossing the request on the wire, a worker that died
  // after acting, a server-side timeout): one that ends before a byte of
  // the answer gets the request again on a fresh connection, as browsers do
  // on their own kept connections, when sending it twice changes nothing.
  ResponseParser response_parser;
  for (bool retried = false;; retried = true) {
    if (!co_await send_request(browser, parser, target, *request_framing, expect_continue && !retried))
      co_return Next::end;
    const bool may_retry = !retried && browser.up.reused && may_send_again(method, has_body);
    const Head head = co_await receive_response_head(browser, response_parser, method, may_retry);
    if (head == Head::received) break;
    if (head == Head::failed) co_return Next::end;
    browser.sockets.upstream = nullptr;
    browser.up = Upstream{};
    std::destroy_at(&response_parser);
    std::construct_at(&response_parser);
  }
  auto& response = response_parser.get();
  if (response.result() == http::status::switching_protocols && upgrade) {
    co_await relay_upgrade(browser, response_parser);
    co_return Next::end;
  }

  BodyDecoder decoder(response_body_framing(method, response.result_int(), response.base()));
  const bool delimited = decoder.framing().kind != Framing::until_close;
  const ResponseEnd end{.keep_alive = client_keep_alive && delimited && !upgrade,
                        .upstream_keep_alive = response.keep_alive() && delimited};
  strip_hop_by_hop(response.base(), false);
  if (decoder.framing().kind == Framing::chunked) response.erase(http::field::content_length);
  response.keep_alive(end.keep_alive);

  std::string passed;  // body bytes read for a rewrite that did not happen
  std::string tail;    // and those it did not take
  auto rewrite = handler.begin_response(method, response.base());
  if (rewrite) {
    if (auto next = co_await rewrite_page(browser, response_parser, decoder, *rewrite, end, passed, tail))
      co_return *next;
  }
  co_return co_await pass_through(browser, response_parser, decoder, std::move(passed), std::move(tail),
                                  rewrite ? &*rewrite : nullptr, end);
}

// Connects (or reuses) and sends the request, its body streamed. A reused
// connection that the origin closed meanwhile gets one fresh try when its
// head could not be written, whatever the method: the origin never had the
// whole head, so it cannot have acted on it (the body is read from the
// browser only after). False: it failed, and the browser got its error page.
template <typename Client>
awaitable<bool> ProxyServer::Impl::send_request(Browser<Client>& browser, RequestParser& parser, const Target& target,
                                                BodyFraming framing, bool expect_continue) {
  auto& request = parser.get();
  auto& up = browser.up;
  auto& sockets = browser.sockets;
  const std::string head = serialize_head(request.base());
  std::optional<ForwardError> failure;
  for (int attempt = 0; attempt < 2; ++attempt) {
    failure = co_await connect_upstream(up, target, sockets);
    if (failure) break;
    boost::system::error_code write_ec;
    const asio::const_buffer head_buffer = asio::buffer(head);
    auto to_origin = upstream_sink(up, sockets);
    co_await to_origin(std::span<const asio::const_buffer>(&head_buffer, 1), write_ec);
    if (!write_ec) break;
    const bool retry = up.reused && attempt == 0;
    sockets.upstream = nullptr;
    up = Upstream{};
    if (!retry) {
      failure = ForwardError{"cannot send the request: " + write_ec.message()};
      break;
    }
  }
  if (failure) {
    kLog.error(fmt::format("Failed to forward request: {}", failure->message));
    if (failure->certificate) {
      http::response<http::string_body> page{http::status::bad_gateway, 11};
      page.set(http::field::content_type, "text/plain; charset=utf-8");
      page.set("x-content-type-options", "nosniff");
      page.body() = fmt::format("Quorvel did not load this page: the {}.\n", failure->message);
      page.keep_alive(false);
      page.prepare_payload();
      co_await send_reply(browser, page);
    } else {
      Reply reply = bad_gateway_response();
      reply.keep_alive(false);
      co_await send_reply(browser, reply);
    }
    co_return false;
  }
  if (framing.kind == Framing::none) co_return true;

  if (expect_continue) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    boost::system::error_code ec;
    const asio::const_buffer interim = asio::buffer(kContinue);
    auto to_browser = browser_sink(browser);
    co_await to_browser(std::span<const asio::const_buffer>(&interim, 1), ec);
    if (ec) co_return false;
  }
  // Piece by piece, each read and each write renewing its limit, however
  // slowly an upload comes; the bytes after it (a pipelined request) stay
  // in the browser's buffer.
  BodyDecoder decoder(framing);
  auto from_browser = [&](beast::flat_buffer& buffer, boost::system::error_code& ec) -> awaitable<void> {
    sockets.expect(ConnectionWait::transfer);
    const std::size_t n = co_await browser.client.async_read_some(buffer.prepare(kRelayBuffer),
                                                                  asio::redirect_error(use_awaitable, ec));
    buffer.commit(n);
    if (is_end_of_stream(ec)) ec = asio::error::eof;
  };
  const auto sent = co_await relay_body(from_browser, browser.buffer, decoder, framing.kind, upstream_sink(up, sockets));
  if (sent.end == RelayEnd::whole) co_return true;
  // The origin has part of a request: that connection is of no further use.
  sockets.upstream = nullptr;
  up = Upstream{};
  if (sent.end == RelayEnd::sink_failed) {
    kLog.error(fmt::format("Failed to forward request: cannot send its body: {}", sent.ec.message()));
    Reply reply = bad_gateway_response();
    reply.keep_alive(false);
    co_await send_reply(browser, reply);
  } else if (sent.end == RelayEnd::malformed) {
    http::response<http::string_body> bad{http::status::bad_request, 11};
    bad.set(http::field::content_type, "text/plain");
    bad.body() = "This request's chunked body is malformed.\n";
    bad.keep_alive(false);
    bad.prepare_payload();
    co_await send_reply(browser, bad);
  }
  // The browser broke its upload off: the connection ends with it.
  co_return false;
}

// The response head (1xx heads other than 101 are passed on as they come),
// the browser watched while the origin thinks.
template <typename Client>
awaitable<ProxyServer::Impl::Head> ProxyServer::Impl::receive_response_head(Browser<Client>& browser,
                                                                            ResponseParser& parser, http::verb method,
                                                                            bool tell_unanswered) {
  for (;;) {
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    if (method == http::verb::head) parser.skip(true);
    boost::system::error_code ec;
    const bool present = co_await await_origin(
        browser,
        [&](boost::system::error_code& read_ec) { return read_upstream_head(browser.up, browser.sockets, parser, read_ec); },
        ec);
    if (!present) co_return Head::failed;
    if (ec) {
      if (tell_unanswered && !parser.got_some() && !browser.sockets.closed() && ec != asio::error::operation_aborted)
        co_return Head::ended_unanswered;
      kLog.error(fmt::format("Failed to forward request: {}", ec.message()));
      Reply reply = bad_gateway_response();
      reply.keep_alive(false);
      co_await send_reply(browser, reply);
      co_return Head::failed;
    }
    const unsigned status = parser.get().result_int();
    if (status >= 100 && status < 200 && status != 101) {
      const std::string interim = serialize_head(parser.get().base());
      const auto passed_on = co_await send_whole(browser_sink(browser), interim, std::string_view());
      if (passed_on.end == RelayEnd::whole) {
        std::destroy_at(&parser);
        std::construct_at(&parser);
        tell_unanswered = false;  // the browser has part of the answer
        continue;
      }
      co_return Head::failed;
    }
    co_return Head::received;
  }
}

// Relay: the origin took the upgrade, so from here on the connection
// carries bytes we do not read, until both ends have ended or one failed.
template <typename Client>
awaitable<void> ProxyServer::Impl::relay_upgrade(Browser<Client>& browser, ResponseParser& parser) {
  auto& up = browser.up;
  // The head, and whatever the origin sent after it (its first frames), in
  // one write.
  const auto early = up.buffer.data();
  const auto sent = co_await send_whole(browser_sink(browser), serialize_head(parser.get().base()),
                                        std::string_view(static_cast<const char*>(early.data()), early.size()));
  if (sent.end != RelayEnd::whole) co_return;
  up.buffer.consume(up.buffer.size());
  if (browser.buffer.size() > 0) {
    if (up.tls)
      co_await asio::async_write(*up.tls, browser.buffer.data(), use_awaitable);
    else
      co_await asio::async_write(*up.plain, browser.buffer.data(), use_awaitable);
  }
  if (up.tls)
    co_await relay(browser.client, *up.tls, browser.sockets);
  else
    co_await relay(browser.client, *up.plain, browser.sockets);
}

// Rewrite: the page is read whole while it keeps coming, then rewritten on
// the rewrite threads and sent. Nothing: it goes through as it comes after
// all (too large, past the budget, stalled, still arriving at the longest
// hold, or held while the budget turns others away), `passed` and `tail`
// holding what was read of it.
template <typename Client>
awaitable<std::optional<ProxyServer::Impl::Next>> ProxyServer::Impl::rewrite_page(
    Browser<Client>& browser, ResponseParser& parser, BodyDecoder& decoder, HtmlRewrite& rewrite, ResponseEnd end,
    std::string& passed, std::string& tail) {
  auto& response = parser.get();
  auto& sockets = browser.sockets;
  const auto held_since = Clock::now();
  bool gone = false, yielded = false;
  // Nothing of a held page has reached the browser: its reads wait as for
  // an answer still to begin, which the browser's end does not shorten;
  // the hold bounds them, and past it the page goes on.
  auto held_read = [&](beast::flat_buffer&, boost::system::error_code& ec) -> awaitable<void> {
    // A page that has held its reservation a while makes room once the
    // budget turns others away.
    if (Clock::now() - held_since >= settings.rewrite_hold && rewrite_budget->refused_within(settings.rewrite_hold)) {
      yielded = true;
      ec = asio::error::operation_aborted;
      co_return;
    }
    sockets.hold_expires_after(held_since);
    const bool present = co_await await_origin(
        browser,
        [&](boost::system::error_code& read_ec) {
          return read_upstream_some(browser.up, sockets, ConnectionWait::response_head, read_ec);
        },
        ec);
    if (!present) {
      gone = true;
      ec = asio::error::operation_aborted;
    }
  };
  bool refused = false;
  auto feed = [&](std::span<const asio::const_buffer> buffers, boost::system::error_code& ec) -> awaitable<void> {
    for (const auto& piece : buffers) {
      const std::string_view bytes(static_cast<const char*>(piece.data()), piece.size());
      if (!refused && rewrite.feed(bytes)) continue;
      refused = true;
      tail.append(bytes);
    }
    if (refused) ec = asio::error::operation_aborted;
    co_return;
  };
  const auto read = co_await relay_body(held_read, browser.up.buffer, decoder, Framing::none, feed);
  sockets.hold_ended();
  if (gone) co_return Next::end;
  if (read.end == RelayEnd::stopped) {
    if (yielded)
      kLog.debug("HTML page held while the rewrite budget is short, passing through", {{"url", rewrite.page_url()}});
    else if (!refused)
      kLog.debug("HTML page stalled, still arriving at the longest hold, or held while the rewrite budget is short, "
                 "passing through",
                 {{"url", rewrite.page_url()}});
    passed = rewrite.take_buffered();
    co_return std::nullopt;
  }
  if (read.end != RelayEnd::whole) {
    // Nothing has gone to the browser yet: say so, rather than send a
    // page that looks complete.
    Reply reply = rewrite.read_failed(read.ec.message());
    reply.keep_alive(false);
    co_await send_reply(browser, reply);
    co_return Next::end;
  }
  // Rewriting and sending are the browser's side.
  sockets.expect(ConnectionWait::transfer);

  auto& head = response.base();
  std::string body = co_await asio::co_spawn(
      rewrite_pool, [&]() -> awaitable<std::string> { co_return rewrite.finish(head); }, use_awaitable);
  // The page leaves whole, with its length, however it came.
  if (response.chunked()) {
    response.chunked(false);
    response.erase(http::field::trailer);
  }
  response.content_length(body.size());
  response.keep_alive(end.keep_alive);
  // In pieces, each with its own limit: a large page to a slow reader is
  // not cut at one limit for all of it.
  const auto sent = co_await send_whole(browser_sink(browser), serialize_head(head), body);
  rewrite.sent();
  if (sent.end != RelayEnd::whole) {
    reset(lowest(browser.client));
    co_return Next::end;
  }
  co_return co_await end_response(browser, end);
}

// Pass-through: the response goes through as it comes, in the framing its
// origin gave it, the browser watched while the origin sends. A failure
// before any byte of the body went out is a 502; once some did, the
// browser's connection is reset, so that it never takes a cut-off body for
// a whole one.
template <typename Client>
awaitable<ProxyServer::Impl::Next> ProxyServer::Impl::pass_through(Browser<Client>& browser, ResponseParser& parser,
                                                                   BodyDecoder& decoder, std::string passed,
                                                                   std::string tail, HtmlRewrite* rewrite,
                                                                   ResponseEnd end) {
  auto& response = parser.get();
  auto& up = browser.up;
  const Framing out = decoder.framing().kind;
  std::string head = serialize_head(response.base());
  // What a rewrite that did not happen had read goes out first, in pieces
  // of its own.
  const BodyEncoder encoder(out);
  bool failed = false;
  for (const std::string_view held : {std::string_view(passed), std::string_view(tail)}) {
    for (std::size_t at = 0; at < held.size() && !failed; at += kBodyPiece) {
      const std::string_view piece = held.substr(at, kBodyPiece);
      const auto buffers = encoder.frame(head, std::span<const std::string_view>(&piece, 1));
      boost::system::error_code ec;
      auto to_browser = browser_sink(browser);
      co_await to_browser(std::span<const asio::const_buffer>(buffers), ec);
      head.clear();
      failed = static_cast<bool>(ec);
    }
  }
  passed = std::string();
  tail = std::string();
  if (rewrite) rewrite->sent();
  if (failed) {
    reset(lowest(browser.client));
    co_return Next::end;
  }
  bool gone = false;
  auto from_origin = [&](beast::flat_buffer&, boost::system::error_code& ec) -> awaitable<void> {
    const bool present = co_await await_origin(
        browser,
        [&](boost::system::error_code& read_ec) {
          return read_upstream_some(up, browser.sockets, ConnectionWait::response_body, read_ec);
        },
        ec);
    if (!present) {
      gone = true;
      ec = asio::error::operation_aborted;
    }
  };
  browser.sockets.expect(ConnectionWait::transfer);
  const auto relayed = co_await relay_body(from_origin, up.buffer, decoder, out, browser_sink(browser), std::move(head));
  if (gone) co_return Next::end;
  if (relayed.end == RelayEnd::whole) co_return co_await end_response(browser, end);
  if ((relayed.end == RelayEnd::malformed || relayed.end == RelayEnd::source_failed) && !relayed.anything_sent) {
    kLog.error(fmt::format("Failed to forward request: {}", relayed.ec.message()));
    Reply reply = bad_gateway_response();
    reply.keep_alive(false);
    co_await send_reply(browser, reply);
    browser.sockets.upstream = nullptr;
    browser.up = Upstream{};
    co_return Next::end;
  }
  reset(lowest(browser.client));
  co_return Next::end;
}

// End of a response: the upstream goes unless it can carry the next
// request; the connection reads the next head, or closes its sending side
// (for TLS with a close_notify) so that the browser reads the response to
// its end before the connection ends.
template <typename Client>
awaitable<ProxyServer::Impl::Next> ProxyServer::Impl::end_response(Browser<Client>& browser, ResponseEnd end) {
  if (!end.upstream_keep_alive) {
    browser.sockets.upstream = nullptr;
    browser.up = Upstream{};
  }
  if (end.keep_alive) co_return Next::request;
  boost::system::error_code ec;
  if constexpr (std::is_same_v<Client, TlsStream>) {
    browser.sockets.expect(ConnectionWait::closing);
    co_await browser.client.async_shutdown(asio::redirect_error(use_awaitable, ec));
  } else {
    browser.client.shutdown(tcp::socket::shutdown_send, ec);
  }
  co_return Next::end;
}

template <typename Client, typename Read>
awaitable<bool> ProxyServer::Impl::await_origin(Browser<Client>& browser, Read read, boost::system::error_code& ec) {
  auto& sockets = browser.sockets;
  for (;;) {
    if (sockets.hold_expired()) {
      ec = asio::error::operation_aborted;
      co_return true;
    }
    // A browser that keeps talking past a whole head's worth is not read
    // further until the origin answers.
    // Nor once it has ended its side: it has nothing more to say.
    const bool watch = !sockets.browser_sent_end() && browser.buffer.size() < kHeaderLimit;
    if (watch) sockets.watch_client_gone();
    co_await read(ec);
    if (watch) sockets.unwatch_client();
    if (sockets.client_gone()) co_return false;
    if (ec != asio::error::operation_aborted || !sockets.browser_spoke() || sockets.hold_expired()) co_return true;
    if (!co_await hear_browser(browser)) co_return false;
  }
}

// The browser sent bytes while the origin had not answered: they are read
// into the connection's buffer (a pipelined request waits there for its
// turn) while the origin is still listened for. An end of what it sends (a
// TLS close_notify) leaves the answer going. False: they were a failure (a
// TLS alert, a reset), and the browser has gone.
template <typename Client>
awaitable<bool> ProxyServer::Impl::hear_browser(Browser<Client>& browser) {
  boost::system::error_code read_ec, wait_ec;
  auto space = browser.buffer.prepare(4096);
  const auto first = co_await (
      browser.client.async_read_some(space, asio::redirect_error(use_awaitable, read_ec)) ||
      browser.up.socket().async_wait(tcp::socket::wait_read, asio::redirect_error(use_awaitable, wait_ec)));
  if (first.index() == 1) co_return true;  // the origin first; the browser is heard after it
  if (read_ec == asio::error::eof) {
    browser.sockets.browser_ended_sending();
    co_return true;
  }
  if (read_ec) {
    browser.sockets.browser_gone();
    co_return false;
  }
  browser.buffer.commit(std::get<0>(first));
  co_return true;
}

}  // namespace quorvel::adblock::proxy
