// The listener and admission: start() binds and loads what every
// connection needs, the accept loop checks each peer's owner, makes room
// under the cap and hands the connection to a serving thread; stop() ends
// them all.
#include "adblock/proxy/proxy_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#ifndef _WIN32
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "adblock/proxy/internal/server_impl.h"
#include "platform/socket_ours_alone.h"

namespace quorvel::adblock::proxy {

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
  if (!ec) {
    // No other program, of any account, binds the port beside ours.
    auto alone = platform::make_socket_ours_alone(static_cast<std::intptr_t>(impl->acceptor.native_handle()),
                                                  platform::BoundSocket::tcp_listener);
    if (!alone) return fail(AppError::other("MITM proxy error: " + alone.error().text()));
  }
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
  impl->resolver.stop();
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
    if (!co_await asio::co_spawn(owner_pool, [&]() -> awaitable<bool> { co_return serves_peer(socket); }, use_awaitable))
      continue;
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

}  // namespace quorvel::adblock::proxy
