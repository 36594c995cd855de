// CONNECT tunnels: a tunnel that starts with a TLS handshake is terminated
// with a certificate for its host and its requests served like any other;
// anything else is relayed as bytes.
#include <boost/asio/steady_timer.hpp>

#include "adblock/proxy/internal/server_impl.h"

namespace quorvel::adblock::proxy {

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
    log_forward_failure(browser.sockets, failed->message);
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
  Result<std::shared_ptr<ssl::context>> context = authority->cached_server_context(host);
  if (!*context) {
    auto issued = co_await asio::co_spawn(
        issue_pool,
        [&]() -> awaitable<std::optional<Result<std::shared_ptr<ssl::context>>>> {
          co_return authority->server_context(host);
        },
        use_awaitable);
    context = std::move(*issued);
  }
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

}  // namespace quorvel::adblock::proxy
