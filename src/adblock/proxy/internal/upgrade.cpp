// An upgrade the origin took (a WebSocket, h2c): its head and first bytes
// go to the browser, then both sides are relayed as bytes.
#include "adblock/proxy/internal/server_impl.h"

namespace quorvel::adblock::proxy {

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

template awaitable<void> ProxyServer::Impl::relay_upgrade(Browser<tcp::socket>&, ResponseParser&);
template awaitable<void> ProxyServer::Impl::relay_upgrade(Browser<TlsStream>&, ResponseParser&);

}  // namespace quorvel::adblock::proxy
