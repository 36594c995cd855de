// A connection's life, one stage after the other: the request head, the
// filter's decision on it, then a tunnel, a reply of the proxy's own or the
// exchange with the origin, until the connection ends.
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "adblock/proxy/internal/server_impl.h"

namespace quorvel::adblock::proxy {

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
  if (ec) {
    // A head the proxy cannot read one way only (two Content-Lengths that
    // differ, a length beside chunked, a broken line) gets its 400, then
    // the connection closes: what follows it cannot be told apart from a
    // body. An end, a silence or a failure of the stream gets nothing.
    if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message && !browser.sockets.closed()) {
      browser.method = http::verb::unknown;
      browser.version = 11;
      http::response<http::string_body> bad{http::status::bad_request, 11};
      bad.set(http::field::content_type, "text/plain");
      bad.body() = "This request's head is malformed or its framing ambiguous.\n";
      bad.keep_alive(false);
      bad.prepare_payload();
      if (co_await send_reply(browser, bad)) co_await end_response(browser, ResponseEnd{});
    }
    co_return false;
  }
  // The request's own waits from here on.
  browser.sockets.expect(ConnectionWait::transfer);
  co_return true;
}

// Decision: the filter's verdict, then what the request asks for: a stub in
// its place, a tunnel, a refusal, or the exchange with its origin.
template <typename Client>
awaitable<ProxyServer::Impl::Next> ProxyServer::Impl::decide(Browser<Client>& browser, RequestParser& parser) {
  auto& request = parser.get();
  browser.method = request.method();
  browser.version = request.version();
  browser.continued = false;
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

template awaitable<void> ProxyServer::Impl::serve_requests(Browser<tcp::socket>&);
template awaitable<void> ProxyServer::Impl::serve_requests(Browser<TlsStream>&);

}  // namespace quorvel::adblock::proxy
