#include "adblock/proxy/internal/stream_relay.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#ifndef _WIN32
#include <sys/socket.h>

#include <cerrno>
#endif

#include <vector>

namespace quorvel::adblock::proxy {

using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
namespace ssl = boost::asio::ssl;

void reset(tcp::socket& socket) {
  boost::system::error_code ec;
  if (!socket.is_open()) return;
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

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

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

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

namespace {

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

}  // namespace

template <typename Browser, typename Origin>
awaitable<void> relay(Browser& browser, Origin& origin, SessionSockets& sockets) {
  try {
    co_await (copy_to_end(browser, origin, sockets, true) && copy_to_end(origin, browser, sockets, false));
  } catch (const std::exception&) {
    // A side failed: the connection ends, both sockets with it.
  }
}

template awaitable<void> relay(tcp::socket&, tcp::socket&, SessionSockets&);
template awaitable<void> relay(tcp::socket&, TlsStream&, SessionSockets&);
template awaitable<void> relay(TlsStream&, tcp::socket&, SessionSockets&);
template awaitable<void> relay(TlsStream&, TlsStream&, SessionSockets&);

}  // namespace quorvel::adblock::proxy
