// The byte relays of a connection that the proxy no longer reads as HTTP (a
// relayed CONNECT tunnel, an upgrade the origin took), and the socket-level
// helpers every stage shares: the TCP socket under a stream, a close with a
// reset, the end of a stream told apart from a failure, and the check of a
// kept upstream before its reuse.
//
//   co_await relay(browser_stream, origin_stream, sockets);   // until both ends have ended
//
// A relay ends when either side ends: the end is passed on (a shutdown, or
// a close_notify over TLS) and what the other side sends goes on until its
// own end; a failure of either ends both.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include <cstddef>

#include "adblock/proxy/internal/connection_deadlines.h"

namespace quorvel::adblock::proxy {

using TlsStream = boost::beast::ssl_stream<tcp::socket>;

// What one read of a relay takes at most.
inline constexpr std::size_t kRelayBuffer = 64 * 1024;

inline tcp::socket& lowest(tcp::socket& s) { return s; }
inline tcp::socket& lowest(TlsStream& s) { return s.next_layer(); }

// Close with a reset, so that a browser never takes a cut-off body for a
// complete one.
void reset(tcp::socket& socket);

// Whether a kept upstream, between two requests, has ended or holds bytes no
// request asked for: its server closed it (the end of its stream, a
// close_notify, a reset), its keep-alive limit being shorter than the
// browser's pause. Writing into it would succeed; the answer would not come.
// One peek per reuse, on the request path: where the system can, a single
// call that does not change the socket's mode.
bool ended_while_kept(tcp::socket& socket, std::size_t buffered);

// A read that met the end of its stream: TCP's, a TLS close_notify, or a
// peer that closed its TCP side without one (as browsers do).
bool is_end_of_stream(const boost::system::error_code& ec);

// Passes the end of one direction on to `to`: no more bytes will come.
boost::asio::awaitable<void> pass_end(tcp::socket& to);
boost::asio::awaitable<void> pass_end(TlsStream& to);

// Relays bytes both ways between the browser and the origin until both
// directions have ended, or one failed. Defined for a plain or TLS browser
// side and a plain or TLS origin.
template <typename Browser, typename Origin>
boost::asio::awaitable<void> relay(Browser& browser, Origin& origin, SessionSockets& sockets);

}  // namespace quorvel::adblock::proxy
