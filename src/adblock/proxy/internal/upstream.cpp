// The upstream connect and its reuse: a kept connection to the same origin
// is checked before it carries a request; a new one is looked up,
// connected and, for https, verified against the trusted roots, all under
// the connect limit.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "adblock/proxy/internal/server_impl.h"

namespace quorvel::adblock::proxy {

// Reuses the kept connection only when its key matches, its socket is open and the kept check
// finds it neither ended nor holding unasked bytes; otherwise the old one is dropped and a new one
// is opened.
awaitable<std::optional<ProxyServer::Impl::ForwardError>> ProxyServer::Impl::connect_upstream(
    Upstream& up, const Target& target, SessionSockets& sockets) {
  // The scheme is part of the key, so "tls example.com:443" and "tcp example.com:443" never share
  // a connection.
  const std::string key = fmt::format("{} {}:{}", target.tls ? "tls" : "tcp", target.host, target.port);
  if (up.key == key && up.socket().is_open() && !ended_while_kept(up)) {
    up.reused = true;
    co_return std::nullopt;
  }
  // The session's pointer is cleared before the Upstream is replaced, so it never refers to a
  // destroyed socket.
  sockets.upstream = nullptr;
  up = Upstream{};
  sockets.expect(ConnectionWait::connect);
  auto failure = co_await open_upstream(up, target, sockets, key);
  // Runs after a failure as well, so the session leaves the connect stage in every case.
  sockets.upstream_connected();
  sockets.expect(ConnectionWait::transfer);
  co_return failure;
}

awaitable<std::optional<ProxyServer::Impl::ForwardError>> ProxyServer::Impl::open_upstream(
    Upstream& up, const Target& target, SessionSockets& sockets, const std::string& key) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  // The lookup takes the session's cancellation slot, so the connect limit aborts it;
  // upstream_timed_out then tells a timeout apart from a lookup error.
  const auto endpoints = co_await resolver.async_resolve(
      target.host, target.port,
      asio::bind_cancellation_slot(sockets.lookup.slot(), asio::redirect_error(use_awaitable, ec)));
  if (ec)
    co_return ForwardError{fmt::format("cannot resolve {}: {}", target.host,
                                       sockets.upstream_timed_out() ? "timed out" : ec.message())};

  auto stream = std::make_unique<tcp::socket>(ex);
  // The socket is registered before the connect, so the session's sockets can reach it while it
  // connects.
  sockets.upstream = stream.get();
  co_await asio::async_connect(*stream, endpoints, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    sockets.upstream = nullptr;
    co_return ForwardError{fmt::format("cannot connect to {}:{}: {}", target.host, target.port,
                                       sockets.upstream_timed_out() ? "timed out" : ec.message())};
  }
  // The error from no_delay is ignored; ec is overwritten by the handshake.
  stream->set_option(tcp::no_delay(true), ec);
  up.buffer.reserve(kReadBuffer);
  if (!target.tls) {
    up.plain = std::move(stream);
    up.key = key;
    co_return std::nullopt;
  }
  auto tls = std::make_unique<TlsStream>(std::move(*stream), upstream_tls);
  // Points the session at the socket inside the TLS stream, since the one moved from is now empty.
  sockets.upstream = &lowest(*tls);
  SSL* native = tls->native_handle();
  boost::system::error_code not_ip;
  asio::ip::make_address(target.host, not_ip);
  // A name gets SNI and host-name verification; an IP literal gets no SNI and is verified as an IP
  // address instead.
  if (not_ip) {
    SSL_set_tlsext_host_name(native, target.host.c_str());
    SSL_set1_host(native, target.host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), target.host.c_str());
  }
  static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  // OpenSSL's length-prefixed protocol list; sizeof counts the length byte with the characters.
  SSL_set_alpn_protos(native, kHttp11, sizeof kHttp11);
  co_await tls->async_handshake(ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    // A failed verification is reported as a rejected certificate, with the extra true field; any
    // other handshake failure gets the plain message.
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

// Reads until the buffer holds a whole head, parses only the head, and leaves whatever follows it
// in the buffer for the body.
awaitable<void> ProxyServer::Impl::read_upstream_head(Upstream& up, SessionSockets& sockets, ResponseParser& parser,
                                                     boost::system::error_code& ec) {
  sockets.expect(ConnectionWait::response_head);
  auto done = asio::redirect_error(use_awaitable, ec);
  for (;;) {
    const auto data = up.buffer.data();
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    if (const auto end = head_end(bytes); end != std::string_view::npos) {
      if (end > kHeaderLimit) {
        ec = http::error::header_limit;
        co_return;
      }
      // The head is passed through drop_length_beside_chunked before the parser sees it.
      const std::string head = drop_length_beside_chunked(bytes.substr(0, end));
      parser.put(asio::buffer(head), ec);
      // A complete head that leaves the parser unfinished counts as a partial message.
      if (!ec && !parser.is_header_done()) ec = http::error::partial_message;
      if (!ec) up.buffer.consume(end);
      co_return;
    }
    // With no head end yet, a buffer at the limit stops the reads, so the buffer cannot grow
    // without bound.
    if (bytes.size() >= kHeaderLimit) {
      ec = http::error::header_limit;
      co_return;
    }
    const auto space = up.buffer.prepare(kReadBuffer);
    const std::size_t n = up.tls ? co_await up.tls->async_read_some(space, done)
                                 : co_await up.plain->async_read_some(space, done);
    up.buffer.commit(n);
    // An end before any byte becomes end_of_stream, as when a kept connection closed before
    // answering; an end after some bytes becomes partial_message.
    if (is_end_of_stream(ec)) ec = up.buffer.size() == 0 ? http::error::end_of_stream : http::error::partial_message;
    if (ec) co_return;
  }
}

}  // namespace quorvel::adblock::proxy
