// The exchange with the origin: the request and its body sent, the answer's
// head waited for (interim answers passed on), then the answer passed
// through as it comes, or handed to the page hold for its rewrite, and the
// end of the answer, which decides what both connections do next.
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <array>

#include "adblock/proxy/internal/server_impl.h"

namespace quorvel::adblock::proxy {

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
  // The expectation goes on to the origin, which says whether it wants the
  // body (send_request).
  const bool expect_continue = has_body && expects_continue(request.base());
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
  bool answered_early = false;
  for (bool retried = false;; retried = true) {
    const Sent sent =
        co_await send_request(browser, parser, target, *request_framing, expect_continue && !retried, response_parser);
    if (sent == Sent::failed) co_return Next::end;
    if (sent == Sent::answered) {
      answered_early = true;
      break;
    }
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
  strip_hop_by_hop(response.base(), false);
  if (decoder.framing().kind == Framing::chunked) response.erase(http::field::content_length);
  // An HTTP/1.0 client reads no chunks (RFC 9112 7.1): it gets the answer
  // decoded, ended by the close, its trailers dropped.
  Framing out = decoder.framing().kind;
  if (browser.version < 11 && response.chunked()) {
    response.chunked(false);
    response.erase(http::field::trailer);
    if (out == Framing::chunked) out = Framing::until_close;
  }
  // An answer that came before the body went whole leaves the origin
  // waiting for the rest, and the browser perhaps still sending it.
  const ResponseEnd end{
      .keep_alive = client_keep_alive && out != Framing::until_close && !upgrade && !answered_early,
      .upstream_keep_alive =
          response.keep_alive() && decoder.framing().kind != Framing::until_close && !answered_early,
      .out = out,
      .drain_browser = answered_early};
  say_keep_alive(response.base(), end.keep_alive, browser.version);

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
// browser only after). An origin that answers before the body went whole
// (a 413 or 401 at the head, then perhaps its close) has that answer read
// into `response`: it is the browser's, not a 502.
template <typename Client>
awaitable<ProxyServer::Impl::Sent> ProxyServer::Impl::send_request(Browser<Client>& browser, RequestParser& parser,
                                                                   const Target& target, BodyFraming framing,
                                                                   bool expect_continue, ResponseParser& response) {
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
    log_forward_failure(sockets, failure->message);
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
    co_return Sent::failed;
  }
  if (framing.kind == Framing::none) co_return Sent::whole;

  if (expect_continue) {
    switch (co_await await_continue(browser, response)) {
      case Continue::failed:
        co_return Sent::failed;
      case Continue::answered:
        co_return Sent::answered;
      case Continue::go_on:
        break;
      case Continue::silent: {
        // An origin that says nothing within the wait (one that knows no
        // 100) gets the body anyway, and the client the proxy's own 100,
        // so that it does not sit out its own wait.
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        boost::system::error_code ec;
        const asio::const_buffer interim = asio::buffer(kContinue);
        auto to_browser = browser_sink(browser);
        co_await to_browser(std::span<const asio::const_buffer>(&interim, 1), ec);
        if (ec) co_return Sent::failed;
        browser.continued = true;
        break;
      }
    }
    std::destroy_at(&response);
    std::construct_at(&response);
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
  if (sent.end == RelayEnd::whole) co_return Sent::whole;
  if (sent.end == RelayEnd::sink_failed) {
    // The origin stopped taking the upload: it may have answered it (a 413
    // or a 401 before it read the body, then its close), and then that
    // answer is the browser's.
    for (;;) {
      boost::system::error_code ec;
      response.header_limit(kHeaderLimit);
      response.body_limit(boost::none);
      co_await read_upstream_head(up, sockets, response, ec);
      if (ec) break;
      const unsigned status = response.get().result_int();
      if (status < 100 || status >= 200 || status == 101) co_return Sent::answered;
      std::destroy_at(&response);
      std::construct_at(&response);
    }
  }
  // The origin has part of a request: that connection is of no further use.
  sockets.upstream = nullptr;
  up = Upstream{};
  if (sent.end == RelayEnd::sink_failed) {
    log_forward_failure(sockets, "cannot send its body: " + sent.ec.message());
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
  co_return Sent::failed;
}

// The continue wait: the origin's interim answers are passed on as they
// come until its 100 or its final answer, or until it has said nothing for
// the wait's limit. Its end of stream before a word is a 502.
template <typename Client>
awaitable<ProxyServer::Impl::Continue> ProxyServer::Impl::await_continue(Browser<Client>& browser,
                                                                         ResponseParser& response) {
  asio::steady_timer quiet(browser.client.get_executor(), wait_limits(ConnectionWait::continue_answer, false));
  for (;;) {
    response.header_limit(kHeaderLimit);
    response.body_limit(boost::none);
    boost::system::error_code ec, quiet_ec;
    const auto first = co_await (
        read_upstream_head(browser.up, browser.sockets, response, ec) ||
        quiet.async_wait(asio::redirect_error(use_awaitable, quiet_ec)));
    if (first.index() == 1) co_return Continue::silent;
    if (ec) {
      log_forward_failure(browser.sockets, ec.message());
      Reply reply = bad_gateway_response();
      reply.keep_alive(false);
      co_await send_reply(browser, reply);
      co_return Continue::failed;
    }
    const unsigned status = response.get().result_int();
    if (status < 100 || status >= 200 || status == 101) co_return Continue::answered;
    if (!co_await pass_interim(browser, response)) co_return Continue::failed;
    if (status == 100) co_return Continue::go_on;
    std::destroy_at(&response);
    std::construct_at(&response);
  }
}

template <typename Client>
awaitable<bool> ProxyServer::Impl::pass_interim(Browser<Client>& browser, const ResponseParser& response) {
  const unsigned status = response.get().result_int();
  // HTTP/1.0 has no interim answers (RFC 9110 15.2).
  if (browser.version < 11 || (status == 100 && browser.continued)) co_return true;
  const std::string interim = serialize_head(response.get().base());
  const auto passed_on = co_await send_whole(browser_sink(browser), interim, std::string_view());
  if (status == 100) browser.continued = true;
  co_return passed_on.end == RelayEnd::whole;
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
      if (tell_unanswered && browser.up.buffer.size() == 0 && !browser.sockets.closed() &&
          ec != asio::error::operation_aborted)
        co_return Head::ended_unanswered;
      log_forward_failure(browser.sockets, ec.message());
      Reply reply = bad_gateway_response();
      reply.keep_alive(false);
      co_await send_reply(browser, reply);
      co_return Head::failed;
    }
    const unsigned status = parser.get().result_int();
    if (status >= 100 && status < 200 && status != 101) {
      if (co_await pass_interim(browser, parser)) {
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
  const Framing out = end.out;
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
    log_forward_failure(browser.sockets, relayed.ec.message());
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
    if (end.drain_browser) {
      browser.sockets.expect(ConnectionWait::closing);
      std::array<char, 16 * 1024> dropped;
      ec = {};
      while (!ec)
        co_await browser.client.async_read_some(asio::buffer(dropped), asio::redirect_error(use_awaitable, ec));
    }
  }
  co_return Next::end;
}

template awaitable<ProxyServer::Impl::Next> ProxyServer::Impl::exchange(Browser<tcp::socket>&, RequestParser&,
                                                                    const AdblockProxyHandler&, const Target&);
template awaitable<ProxyServer::Impl::Next> ProxyServer::Impl::exchange(Browser<TlsStream>&, RequestParser&,
                                                                    const AdblockProxyHandler&, const Target&);
template awaitable<ProxyServer::Impl::Next> ProxyServer::Impl::end_response(Browser<tcp::socket>&, ResponseEnd);
template awaitable<ProxyServer::Impl::Next> ProxyServer::Impl::end_response(Browser<TlsStream>&, ResponseEnd);

}  // namespace quorvel::adblock::proxy
