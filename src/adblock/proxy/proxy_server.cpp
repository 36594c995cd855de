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
#include <unistd.h>
#endif
#include <openssl/x509v3.h>

#include <atomic>
#include <mutex>
#include <set>
#include <algorithm>
#include <thread>

#include "adblock/proxy/proxy_handler.h"
#include "adblock/proxy/stub_response.h"
#include "platform/descriptor_limit.h"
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
  head.erase(http::field::trailer);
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

// Close with a reset, so that a browser never takes a cut-off body for a
// complete one.
void reset(tcp::socket& socket) {
  boost::system::error_code ec;
  if (!socket.is_open()) return;
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

}  // namespace

// One connection's sockets, so that stop() can close them from outside, and
// the connection's deadlines. Each read or write first moves the idle
// deadline forward (a clock read and a store); one timer per connection
// watches it and wakes only when the deadline may have passed, instead of a
// timer armed and cancelled around every read and write. Used only on the
// connection's own thread or strand, except for `strand`.
struct SessionSockets : std::enable_shared_from_this<SessionSockets> {
  explicit SessionSockets(asio::any_io_executor executor) : strand(executor), watchdog_(executor) {}

  asio::any_io_executor strand;
  tcp::socket* client = nullptr;
  tcp::socket* upstream = nullptr;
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

  // While the origin is still to answer, the browser sends nothing; when it
  // closes its side meanwhile (a closed tab), the upstream is closed at
  // once instead of at the idle limit. Bytes from the browser (a pipelined
  // request, a TLS alert) end the watch without a verdict.
  void watch_client_gone() {
    if (!client) return;
    const auto generation = ++watch_generation_;
    client->async_wait(tcp::socket::wait_read, [self = shared_from_this(), generation](const boost::system::error_code& ec) {
      if (ec || generation != self->watch_generation_ || !self->client) return;
      boost::system::error_code available_ec;
      if (self->client->available(available_ec) > 0 && !available_ec) return;
      self->client_gone_ = true;
      boost::system::error_code ignored;
      if (self->upstream) self->upstream->close(ignored);
    });
  }
  void unwatch_client() {
    ++watch_generation_;
    boost::system::error_code ec;
    if (client) client->cancel(ec);
  }
  bool client_gone() const { return client_gone_; }

  // Both sides are closed unless the next read or write on either starts
  // within `limit`.
  void expires_after(Clock::duration limit) {
    deadline_ = Clock::now() + limit;
    if (deadline_ < armed_for_) arm();
  }
  // While the upstream connects and shakes hands: only the upstream side is
  // closed when it takes longer than `limit`, so the browser still gets its
  // error page.
  void upstream_expires_after(Clock::duration limit) {
    upstream_deadline_ = Clock::now() + limit;
    upstream_timed_out_ = false;
    if (upstream_deadline_ < armed_for_) arm();
  }
  void upstream_connected() { upstream_deadline_ = Clock::time_point::max(); }
  bool upstream_timed_out() const { return upstream_timed_out_; }

  // The connection is over: the watchdog lets go of it.
  void end() {
    ended_ = true;
    watchdog_.cancel();
  }

 private:
  void arm() {
    armed_for_ = std::min(deadline_, upstream_deadline_);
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
      if (now >= self->upstream_deadline_) {
        self->upstream_deadline_ = Clock::time_point::max();
        self->upstream_timed_out_ = true;
        boost::system::error_code ignored;
        if (self->upstream) self->upstream->close(ignored);
      }
      self->arm();
    });
  }

  asio::steady_timer watchdog_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point upstream_deadline_ = Clock::time_point::max();
  Clock::time_point armed_for_ = Clock::time_point::max();
  bool upstream_timed_out_ = false;
  bool ended_ = false;
  bool closed_ = false;
  bool client_gone_ = false;
  std::uint64_t watch_generation_ = 0;
};

namespace {

// Copies bytes from `from` to `to` until either side ends.
template <typename From, typename To>
awaitable<void> pipe(From& from, To& to, SessionSockets& sockets, std::chrono::seconds idle) {
  std::vector<char> buffer(kRelayBuffer);
  for (;;) {
    sockets.expires_after(idle);
    const std::size_t n = co_await from.async_read_some(asio::buffer(buffer), use_awaitable);
    sockets.expires_after(idle);
    co_await asio::async_write(to, asio::buffer(buffer.data(), n), use_awaitable);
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

  // Per connection.
  struct Upstream {
    std::string key;  // "tls host:port" or "tcp host:port"
    std::unique_ptr<tcp::socket> plain;
    std::unique_ptr<TlsStream> tls;
    beast::flat_buffer buffer;  // room reserved once connected
    bool reused = false;
    tcp::socket& socket() { return tls ? lowest(*tls) : lowest(*plain); }
  };
  struct ForwardError {
    std::string message;
    bool certificate = false;
  };

  awaitable<std::optional<ForwardError>> connect_upstream(Upstream& up, const Target& target, SessionSockets& sockets);

  // Reads the next piece of an upstream reply's body into `parser`, over
  // whichever stream the connection is, with the idle limit.
  awaitable<void> read_upstream_body(Upstream& up, SessionSockets& sockets,
                                     http::response_parser<http::buffer_body>& parser, boost::system::error_code& ec) {
    sockets.expires_after(settings.idle_timeout);
    if (up.tls) {
      co_await http::async_read(*up.tls, up.buffer, parser, asio::redirect_error(use_awaitable, ec));
    } else {
      co_await http::async_read(*up.plain, up.buffer, parser, asio::redirect_error(use_awaitable, ec));
    }
  }

  template <typename Client>
  awaitable<void> serve_requests(Client& client, beast::flat_buffer& buffer, SessionSockets& sockets,
                                 std::optional<std::string> tunnel_authority, bool tunnel_tls);
  template <typename Client>
  awaitable<bool> handle_connect(Client& client, beast::flat_buffer& buffer, SessionSockets& sockets,
                                 const std::string& authority);
};

ProxyServer::~ProxyServer() {
  stop();
  if (impl_) {
    std::lock_guard lock(impl_->lanes_mutex);
    impl_->lanes_alive = false;
  }
  lanes_.reset();  // waits for the connections' ends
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
        auto sockets = std::make_shared<SessionSockets>(lane);
        if (!admit(sockets)) {
          reset(on_lane);
          continue;
        }
        asio::co_spawn(lane, session(std::move(on_lane), std::move(sockets)), asio::detached);
        continue;
      }
      // The system cannot move the socket: it stays on its strand.
    }
    auto sockets = std::make_shared<SessionSockets>(strand);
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
  if (up.key == key && up.socket().is_open()) {
    up.reused = true;
    co_return std::nullopt;
  }
  sockets.upstream = nullptr;
  up = Upstream{};
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  boost::system::error_code ec;
  auto endpoints = co_await resolver.async_resolve(target.host, target.port, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return ForwardError{fmt::format("cannot resolve {}: {}", target.host, ec.message())};

  auto stream = std::make_unique<tcp::socket>(ex);
  sockets.upstream = stream.get();
  sockets.upstream_expires_after(settings.connect_timeout);
  co_await asio::async_connect(*stream, endpoints, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    sockets.upstream = nullptr;
    sockets.upstream_connected();
    co_return ForwardError{fmt::format("cannot connect to {}:{}: {}", target.host, target.port,
                                       sockets.upstream_timed_out() ? "timed out" : ec.message())};
  }
  stream->set_option(tcp::no_delay(true), ec);
  up.buffer.reserve(kReadBuffer);
  if (!target.tls) {
    sockets.upstream_connected();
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
  sockets.upstream_connected();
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
  try {
    co_await serve_requests(client, buffer, *sockets, std::nullopt, false);
  } catch (const std::exception&) {
    // A connection's failure ends that connection only.
  }
  sockets->end();
  sockets->client = nullptr;
  sockets->upstream = nullptr;
  client.close(ec);
  std::lock_guard lock(sessions_mutex);
  sessions.erase(sockets);
}

template <typename Client>
awaitable<bool> ProxyServer::Impl::handle_connect(Client& client, beast::flat_buffer& buffer, SessionSockets& sockets,
                                                  const std::string& authority_text) {
  const auto authority_parts = parse_authority(authority_text);
  if (!authority_parts) {
    http::response<http::empty_body> bad{http::status::bad_request, 11};
    bad.keep_alive(false);
    co_await http::async_write(client, bad, use_awaitable);
    co_return false;
  }
  const auto& [host, port] = *authority_parts;
  static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
  co_await asio::async_write(client, asio::buffer(kEstablished), use_awaitable);

  // TLS starts with a handshake record (0x16); anything else is relayed as
  // it is.
  sockets.expires_after(std::min(settings.head_timeout, settings.idle_timeout));
  if (buffer.size() == 0) {
    sockets.waiting_for_head();
    auto space = buffer.prepare(4096);
    const std::size_t n = co_await client.async_read_some(space, use_awaitable);
    sockets.busy();
    buffer.commit(n);
  }
  const bool is_tls = static_cast<const unsigned char*>(buffer.data().data())[0] == 0x16;
  if (!is_tls) {
    Upstream up;
    const Target target{false, host, port, "/"};
    if (auto failed = co_await connect_upstream(up, target, sockets)) {
      kLog.error(fmt::format("Failed to forward request: {}", failed->message));
      co_return false;
    }
    co_await asio::async_write(*up.plain, buffer.data(), use_awaitable);
    buffer.consume(buffer.size());
    try {
      co_await (pipe(client, *up.plain, sockets, settings.idle_timeout) || pipe(*up.plain, client, sockets, settings.idle_timeout));
    } catch (const std::exception&) {
    }
    co_return false;
  }

  auto context = authority->server_context(host);
  if (!context) {
    kLog.warn("Failed to intercept TLS", {{"host", host}, {"error", context.error().text()}});
    co_return false;
  }
  TlsStream tls(std::move(client), **context);
  sockets.client = &lowest(tls);
  sockets.expires_after(std::min(settings.head_timeout, settings.idle_timeout));
  const std::size_t used =
      co_await tls.async_handshake(ssl::stream_base::server, buffer.data(), use_awaitable);
  buffer.consume(used);
  const std::string url_authority = port == "443" ? (host.find(':') != std::string::npos ? "[" + host + "]" : host)
                                                  : authority_text;
  try {
    co_await serve_requests(tls, buffer, sockets, url_authority, true);
  } catch (const std::exception&) {
  }
  boost::system::error_code ec;
  lowest(tls).close(ec);
  co_return false;
}

template <typename Client>
awaitable<void> ProxyServer::Impl::serve_requests(Client& client, beast::flat_buffer& buffer, SessionSockets& sockets,
                                                  std::optional<std::string> tunnel_authority, bool tunnel_tls) {
  Upstream up;
  // One relay buffer for the connection's life, for bodies both ways.
  const std::unique_ptr<char[]> relay(new char[kRelayBuffer]);
  const asio::mutable_buffer chunk_space(relay.get(), kRelayBuffer);
  for (;;) {
    http::request_parser<http::buffer_body> request_parser;
    request_parser.header_limit(kHeaderLimit);
    request_parser.body_limit(boost::none);
    sockets.expires_after(std::min(settings.head_timeout, settings.idle_timeout));
    sockets.waiting_for_head();
    boost::system::error_code ec;
    co_await http::async_read_header(client, buffer, request_parser, asio::redirect_error(use_awaitable, ec));
    sockets.busy();
    if (ec) co_return;  // closed, timed out or not HTTP
    auto& request = request_parser.get();
    const bool has_body = !request_parser.is_done();

    std::string url;
    if (tunnel_authority) {
      const std::string_view target(request.target().data(), request.target().size());
      url = target.starts_with("/") ? fmt::format("{}://{}{}", tunnel_tls ? "https" : "http", *tunnel_authority, target)
                                    : std::string(target);
    } else {
      url = std::string(request.target());
    }

    AdblockProxyHandler handler = prototype;
    if (auto stub = handler.on_request(request.base(), url)) {
      // The stub carries its own length headers (none on a 204).
      stub->keep_alive(request.keep_alive() && !has_body);
      co_await http::async_write(client, *stub, use_awaitable);
      if (!stub->keep_alive()) co_return;
      continue;
    }

    if (request.method() == http::verb::connect) {
      // No tunnels inside tunnels.
      if constexpr (std::is_same_v<Client, tcp::socket>) {
        if (!tunnel_authority) co_await handle_connect(client, buffer, sockets, url);
      }
      co_return;
    }

    auto target = parse_absolute(url);
    if (!target) {
      http::response<http::string_body> bad{http::status::bad_request, 11};
      bad.set(http::field::content_type, "text/plain");
      bad.body() = "This is a proxy: requests need an absolute URL.\n";
      bad.keep_alive(false);
      bad.prepare_payload();
      co_await http::async_write(client, bad, use_awaitable);
      co_return;
    }

    const bool upgrade = is_upgrade_request(request.base());
    const bool client_keep_alive = request.keep_alive();
    const http::verb method = request.method();
    request.target(target->origin_form);
    strip_hop_by_hop(request.base(), upgrade);
    if (request.find(http::field::host) == request.end()) request.set(http::field::host, target->host);
    request.version(11);

    // Connect (or reuse) and send the head; a reused connection that the
    // origin closed meanwhile gets one fresh try when nothing of the body
    // was sent yet.
    http::serializer<true, http::buffer_body> request_serializer{request};
    std::optional<ForwardError> failure;
    for (int attempt = 0; attempt < 2; ++attempt) {
      failure = co_await connect_upstream(up, *target, sockets);
      if (failure) break;
      boost::system::error_code write_ec;
      sockets.expires_after(settings.idle_timeout);
      if (up.tls) {
        co_await http::async_write_header(*up.tls, request_serializer, asio::redirect_error(use_awaitable, write_ec));
      } else {
        co_await http::async_write_header(*up.plain, request_serializer, asio::redirect_error(use_awaitable, write_ec));
      }
      if (!write_ec) break;
      const bool retry = up.reused && attempt == 0;
      up = Upstream{};
      sockets.upstream = nullptr;
      request_serializer.~serializer();
      new (&request_serializer) http::serializer<true, http::buffer_body>{request};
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
        co_await http::async_write(client, page, use_awaitable);
      } else {
        Reply reply = bad_gateway_response();
        reply.keep_alive(false);
        co_await http::async_write(client, reply, use_awaitable);
      }
      co_return;
    }

    // The request body, streamed.
    {
      struct {
        char* data() const { return static_cast<char*>(space.data()); }
        std::size_t size() const { return space.size(); }
        asio::mutable_buffer space;
      } chunk{chunk_space};
      while (has_body && !request_parser.is_done()) {
        request.body().data = chunk.data();
        request.body().size = chunk.size();
        sockets.expires_after(settings.idle_timeout);
        co_await http::async_read(client, buffer, request_parser, asio::redirect_error(use_awaitable, ec));
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return;
        request.body().size = chunk.size() - request.body().size;
        request.body().data = chunk.data();
        request.body().more = !request_parser.is_done();
        if (up.tls)
          co_await http::async_write(*up.tls, request_serializer, asio::redirect_error(use_awaitable, ec));
        else
          co_await http::async_write(*up.plain, request_serializer, asio::redirect_error(use_awaitable, ec));
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
          Reply reply = bad_gateway_response();
          reply.keep_alive(false);
          co_await http::async_write(client, reply, use_awaitable);
          co_return;
        }
      }
      if (!has_body && !request_serializer.is_done()) {
        request.body().data = nullptr;
        request.body().size = 0;
        request.body().more = false;
        if (up.tls)
          co_await http::async_write(*up.tls, request_serializer, asio::redirect_error(use_awaitable, ec));
        else
          co_await http::async_write(*up.plain, request_serializer, asio::redirect_error(use_awaitable, ec));
      }
    }

    // The response head (1xx heads other than 101 are passed on as they come).
    http::response_parser<http::buffer_body> response_parser;
    response_parser.header_limit(kHeaderLimit);
    response_parser.body_limit(boost::none);
    for (;;) {
      if (method == http::verb::head) response_parser.skip(true);
      sockets.expires_after(settings.idle_timeout);
      sockets.watch_client_gone();
      if (up.tls) {
        co_await http::async_read_header(*up.tls, up.buffer, response_parser, asio::redirect_error(use_awaitable, ec));
      } else {
        co_await http::async_read_header(*up.plain, up.buffer, response_parser, asio::redirect_error(use_awaitable, ec));
      }
      sockets.unwatch_client();
      if (ec && sockets.client_gone()) co_return;
      if (ec) {
        kLog.error(fmt::format("Failed to forward request: {}", ec.message()));
        Reply reply = bad_gateway_response();
        reply.keep_alive(false);
        co_await http::async_write(client, reply, use_awaitable);
        co_return;
      }
      const unsigned status = response_parser.get().result_int();
      if (status >= 100 && status < 200 && status != 101) {
        http::response<http::empty_body> interim{response_parser.get().base()};
        co_await http::async_write(client, interim, use_awaitable);
        response_parser.~parser();
        new (&response_parser) http::response_parser<http::buffer_body>();
        response_parser.header_limit(kHeaderLimit);
        response_parser.body_limit(boost::none);
        continue;
      }
      break;
    }
    auto& response = response_parser.get();

    if (response.result() == http::status::switching_protocols && upgrade) {
      // The origin took the upgrade: from here on the connection carries
      // bytes we do not read.
      http::response<http::empty_body> head{response.base()};
      co_await http::async_write(client, head, use_awaitable);
      if (up.buffer.size() > 0) co_await asio::async_write(client, up.buffer.data(), use_awaitable);
      if (buffer.size() > 0) {
        if (up.tls)
          co_await asio::async_write(*up.tls, buffer.data(), use_awaitable);
        else
          co_await asio::async_write(*up.plain, buffer.data(), use_awaitable);
      }
      try {
        if (up.tls)
          co_await (pipe(client, *up.tls, sockets, settings.idle_timeout) || pipe(*up.tls, client, sockets, settings.idle_timeout));
        else
          co_await (pipe(client, *up.plain, sockets, settings.idle_timeout) || pipe(*up.plain, client, sockets, settings.idle_timeout));
      } catch (const std::exception&) {
      }
      co_return;
    }

    const bool body_less = method == http::verb::head || response.result_int() == 204 ||
                           response.result_int() == 304 || response_parser.is_done();
    const bool delimited = body_less || response.has_content_length() || response.chunked();
    const bool upstream_keep_alive = response.keep_alive() && delimited;
    const bool keep_alive = client_keep_alive && delimited && !upgrade;
    strip_hop_by_hop(response.base(), false);
    response.keep_alive(keep_alive);

    auto rewrite = handler.begin_response(method, response.base());
    std::string passed;  // body bytes read for a rewrite that did not happen
    struct {
      char* data() const { return static_cast<char*>(space.data()); }
      std::size_t size() const { return space.size(); }
      asio::mutable_buffer space;
    } chunk{chunk_space};
    if (rewrite) {
      bool over_limit = false;
      while (!response_parser.is_done()) {
        response.body().data = chunk.data();
        response.body().size = chunk.size();
        sockets.watch_client_gone();
        co_await read_upstream_body(up, sockets, response_parser, ec);
        sockets.unwatch_client();
        if (ec == http::error::need_buffer) ec = {};
        if (ec && sockets.client_gone()) co_return;
        if (ec) {
          // Nothing has gone to the browser yet: say so, rather than send a
          // page that looks complete.
          Reply reply = rewrite->read_failed(ec.message());
          reply.keep_alive(false);
          co_await http::async_write(client, reply, use_awaitable);
          co_return;
        }
        if (!rewrite->feed(std::string_view(chunk.data(), chunk.size() - response.body().size))) {
          over_limit = true;
          break;
        }
      }
      if (!over_limit) {
        auto& head = response.base();
        std::string body = co_await asio::co_spawn(
            rewrite_pool, [&]() -> awaitable<std::string> { co_return rewrite->finish(head); }, use_awaitable);
        http::response<http::string_body> out{std::move(response.base())};
        out.body() = std::move(body);
        out.keep_alive(keep_alive);
        if (!out.has_content_length()) out.prepare_payload();
        co_await http::async_write(client, out, use_awaitable);
        if (!upstream_keep_alive) {
          up = Upstream{};
          sockets.upstream = nullptr;
        }
        if (!keep_alive) co_return;
        continue;
      }
      passed = rewrite->take_buffered();
    }

    // Through as it comes. A failure once the head went out resets the
    // browser's connection.
    http::serializer<false, http::buffer_body> response_serializer{response};
    bool relayed = true;
    // Body bytes that came in with the head go out with it, in one write
    // (and one TLS record) instead of two: the browser then wakes once per
    // small response, not twice. Nothing waits for the origin here.
    std::size_t early = 0;
    if (passed.empty() && !response_parser.is_done() && up.buffer.size() > 0) {
      response.body().data = chunk.data();
      response.body().size = chunk.size();
      while (up.buffer.size() > 0 && response.body().size > 0 && !response_parser.is_done()) {
        const std::size_t used = response_parser.put(up.buffer.data(), ec);
        up.buffer.consume(used);
        if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
        if (ec || used == 0) break;
      }
      early = chunk.size() - response.body().size;
      if (ec) relayed = false;
    }
    if (relayed && (early > 0 || response_parser.is_done())) {
      response.body().data = chunk.data();
      response.body().size = early;
      response.body().more = !response_parser.is_done();
      co_await http::async_write(client, response_serializer, asio::redirect_error(use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) relayed = false;
    } else if (relayed) {
      co_await http::async_write_header(client, response_serializer, use_awaitable);
    }
    if (relayed && !passed.empty()) {
      response.body().data = passed.data();
      response.body().size = passed.size();
      response.body().more = true;
      co_await http::async_write(client, response_serializer, asio::redirect_error(use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) relayed = false;
    }
    while (relayed && !response_serializer.is_done()) {
      if (!response_parser.is_done()) {
        response.body().data = chunk.data();
        response.body().size = chunk.size();
        co_await read_upstream_body(up, sockets, response_parser, ec);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
          relayed = false;
          break;
        }
        response.body().size = chunk.size() - response.body().size;
        response.body().data = chunk.data();
        response.body().more = !response_parser.is_done();
      } else {
        response.body().data = nullptr;
        response.body().size = 0;
        response.body().more = false;
      }
      co_await http::async_write(client, response_serializer, asio::redirect_error(use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        relayed = false;
        break;
      }
    }
    if (!relayed) {
      reset(lowest(client));
      co_return;
    }
    if (!upstream_keep_alive) {
      up = Upstream{};
      sockets.upstream = nullptr;
    }
    if (!keep_alive) {
      if constexpr (std::is_same_v<Client, TlsStream>) {
        sockets.expires_after(std::chrono::seconds(5));
        co_await client.async_shutdown(asio::redirect_error(use_awaitable, ec));
      } else {
        client.shutdown(tcp::socket::shutdown_send, ec);
      }
      co_return;
    }
  }
}

}  // namespace quorvel::adblock::proxy
