// The page hold: an HTML page with something to inject is read whole while
// it keeps coming, rewritten on the rewrite threads and sent with its
// length; past its hold (stalled, still arriving at the longest hold, or
// held while the budget turns others away) it goes on unrewritten.
#include <boost/asio/co_spawn.hpp>

#include "adblock/proxy/internal/server_impl.h"

namespace quorvel::adblock::proxy {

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
    // A read the proxy ended itself broke no page (log_forward_failure).
    if (ended_by_proxy(sockets)) co_return Next::end;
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
  // No trailers follow a body with a length, so none is announced.
  response.chunked(false);
  response.erase(http::field::trailer);
  response.content_length(body.size());
  say_keep_alive(response.base(), end.keep_alive, browser.version);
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

template awaitable<std::optional<ProxyServer::Impl::Next>> ProxyServer::Impl::rewrite_page(
    Browser<tcp::socket>&, ResponseParser&, BodyDecoder&, HtmlRewrite&, ResponseEnd, std::string&, std::string&);
template awaitable<std::optional<ProxyServer::Impl::Next>> ProxyServer::Impl::rewrite_page(
    Browser<TlsStream>&, ResponseParser&, BodyDecoder&, HtmlRewrite&, ResponseEnd, std::string&, std::string&);

}  // namespace quorvel::adblock::proxy
