// ProxyServer's inside, shared by the files of its stages: the serving
// threads (Lanes) and Impl, which holds what the connections share (the
// listener, the settings, the filter's prototype handler, the upstream TLS
// context, the rewrite threads) and declares each stage of a connection's
// life. Each stage lives in a file of its own beside this one:
//
//   proxy_server.cpp   the listener and admission: start, stop, accept, the cap, the owner check
//   connection.cpp     a connection's life: the request head, the filter's decision
//   tunnel.cpp         CONNECT: a relayed tunnel, or TLS terminated and its requests served
//   upstream.cpp       the upstream connect, its reuse, and reads of the origin
//   exchange.cpp       the request sent, the answer's head, the pass-through, the answer's end
//   upgrade.cpp        an upgrade the origin took, relayed as bytes
//   page_hold.cpp      an HTML page held whole for its rewrite
//
// The stages are templates over the browser's stream (the socket, or TLS
// inside an intercepted tunnel); each file instantiates its own for both.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adblock/proxy/body_relay.h"
#include "adblock/proxy/internal/connection_deadlines.h"
#include "adblock/proxy/internal/http_message.h"
#include "adblock/proxy/internal/stream_relay.h"
#include "adblock/proxy/origin_resolver.h"
#include "adblock/proxy/proxy_handler.h"
#include "adblock/proxy/proxy_server.h"
#include "adblock/proxy/stub_response.h"
#include "platform/descriptor_limit.h"
#include "platform/local_socket_owner.h"
#include "util/log.h"

namespace quorvel::adblock::proxy {

namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

inline const log::Logger kLog{"quorvel_client_lib::adblock::proxy"};

inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Room reserved in each side's read buffer: a whole TLS record (16 KiB of
// plain text) or a small response with its head in one read. Beast reads
// only 512 bytes into an empty buffer, which split every small response
// into two reads and two writes (two TLS records) to the browser.
inline constexpr std::size_t kReadBuffer = 16 * 1024;

inline beast::flat_buffer reserved_buffer() {
  beast::flat_buffer buffer;
  buffer.reserve(kReadBuffer);
  return buffer;
}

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
        resolver({.limit = wait_limit(this->settings, ConnectionWait::connect, false),
                  .name_servers = this->settings.name_servers}),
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
  // Work of one connection that would hold up others where it ran: a
  // leaf certificate's issue (about a millisecond of CPU) off the serving
  // threads, and the owner look-up of each accepted connection (the OS's
  // socket table: tens of microseconds, but a /proc read of tens of
  // milliseconds for a peer that has gone) off the caller's loop, which the
  // whole program shares. One thread each, so that neither waits behind
  // the other.
  asio::thread_pool issue_pool{1};
  asio::thread_pool owner_pool{1};
  const WaitLimits wait_limits;
  // Origins' names, each lookup beside the others, off the serving threads.
  OriginResolver resolver;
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
  // and logged once per account. On owner_pool's thread, one at a time:
  // the accept loop waits for it.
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
  // Whether a wait of this connection that failed was ended by the proxy
  // itself: by its stop (which ends every lookup and every connection), or
  // by the connection's close (shed at the cap, or past one of its own
  // limits). The connect limit is not among them: it closes only the
  // upstream side, and its "timed out" is the origin's failure.
  bool ended_by_proxy(const SessionSockets& sockets) const { return stopped || sockets.closed(); }
  // The one log line of a request that could not be forwarded, `cause` in
  // its stage's words ("cannot resolve example.com: timed out"): an error,
  // except for a wait the proxy ended itself, which is no failure and only
  // a debug line.
  void log_forward_failure(const SessionSockets& sockets, std::string_view cause) const {
    if (ended_by_proxy(sockets))
      kLog.debug("Request not forwarded: the proxy ended its connection", {{"cause", cause}});
    else
      kLog.error("Failed to forward request: " + std::string(cause));
  }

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
    // The request being served: its method and HTTP version decide what an
    // answer to it may carry (no body after a HEAD, no chunks and no
    // interim answers to HTTP/1.0) and how keep-alive is said.
    http::verb method = http::verb::unknown;
    unsigned version = 11;
    // It has had a 100 (the origin's or the proxy's own).
    bool continued = false;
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
    // The framing the browser gets: the origin's, except that an HTTP/1.0
    // client gets a chunked answer decoded and ended by the close.
    Framing out = Framing::none;
    // The browser may still be sending a body nobody reads (the origin
    // answered before it): what it sends is read and dropped until it
    // ends, under the closing limit, so that its close does not reset the
    // answer away before it is read.
    bool drain_browser = false;
  };

  // Connects (or reuses `up`) under the connect limit alone; the idle limit
  // runs again once it is done, either way.
  awaitable<std::optional<ForwardError>> connect_upstream(Upstream& up, const Target& target, SessionSockets& sockets);
  awaitable<std::optional<ForwardError>> open_upstream(Upstream& up, const Target& target, SessionSockets& sockets,
                                                       const std::string& key);

  // Reads an upstream reply's head into `parser`, over whichever stream the
  // connection is, under the response_head limit. The head is read whole
  // into the upstream's buffer before it is parsed, so that a read cut
  // short (the browser spoke, a hold expired) loses nothing, and so that a
  // Content-Length beside a chunked coding is dropped before the parser
  // sees it (RFC 9112 6.3: the chunked coding wins). The stream's end is
  // end_of_stream before a byte of the head, partial_message after.
  awaitable<void> read_upstream_head(Upstream& up, SessionSockets& sockets, ResponseParser& parser,
                                     boost::system::error_code& ec);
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
  // Like every answer, it has no body after a HEAD or with a 204 or 304
  // (the rule the relay follows), and says keep-alive in the words of the
  // client's version.
  template <typename Client>
  awaitable<bool> send_reply(Browser<Client>& browser, const Reply& reply) {
    auto head = reply.base();
    say_keep_alive(head, reply.keep_alive(), browser.version);
    const bool bodiless = response_body_framing(browser.method, head.result_int(), head).kind == Framing::none;
    const auto result = co_await send_whole(browser_sink(browser), serialize_head(head),
                                            bodiless ? std::string_view() : std::string_view(reply.body()));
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
  // What sending a request came to: it failed (the browser got its error
  // page, or has gone), went whole, or the origin answered before its
  // body went whole (the answer's head is in the response parser).
  enum class Sent { failed, whole, answered };
  template <typename Client>
  awaitable<Sent> send_request(Browser<Client>& browser, RequestParser& request, const Target& target,
                               BodyFraming framing, bool expect_continue, ResponseParser& response);
  // The origin's word on a request that expects a 100: its 100 (passed on:
  // the body goes), its final answer (the body never goes), or nothing
  // within the continue wait (the browser gets the proxy's own 100).
  enum class Continue { go_on, answered, silent, failed };
  template <typename Client>
  awaitable<Continue> await_continue(Browser<Client>& browser, ResponseParser& response);
  // Passes an interim answer (1xx but 101) on, to a client that reads them
  // (HTTP/1.1), a 100 once per request (the proxy's own may have gone
  // before the origin's). False: the write failed.
  template <typename Client>
  awaitable<bool> pass_interim(Browser<Client>& browser, const ResponseParser& response);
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

template <typename Client, typename Read>
inline awaitable<bool> ProxyServer::Impl::await_origin(Browser<Client>& browser, Read read, boost::system::error_code& ec) {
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
inline awaitable<bool> ProxyServer::Impl::hear_browser(Browser<Client>& browser) {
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
