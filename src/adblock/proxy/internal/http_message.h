// The proxy's pure HTTP helpers: where an absolute or CONNECT target
// points, which header fields belong to one hop, whether a request asks to
// upgrade, and whether one may be sent again. No sockets, no state: each is
// a function of the bytes it is given.
//
//   auto target = parse_absolute("http://example.com:8080/a?b");   // host, "8080", "/a?b"
//   strip_hop_by_hop(request.base(), is_upgrade_request(request.base()));
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/verb.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::adblock::proxy {

namespace http = boost::beast::http;

// scheme://host[:port]/rest split for forwarding.
struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string origin_form;  // "/path?query"
};

// An absolute-form request target (http or https); nothing for any other
// form, a host that is empty or a port that is not a number.
std::optional<Target> parse_absolute(std::string_view url);

// host:port of a CONNECT request.
std::optional<std::pair<std::string, std::string>> parse_authority(std::string_view authority);

// Removes the headers meant for one hop only (those Connection lists, and
// the fixed ones); an upgrade keeps its Connection and Upgrade. The framing
// fields stay, whatever Connection lists.
template <bool isRequest>
void strip_hop_by_hop(http::header<isRequest>& head, bool keep_upgrade);

bool is_upgrade_request(const http::request_header<>& head);

// Whether a request that an origin may have read, and perhaps acted on, can
// be sent to it again unasked: only when repeating it cannot change what it
// did (an idempotent method, RFC 9110 9.2.2) and no body went out that could
// not be sent again. A POST or PATCH, with a body or without, never is.
bool may_send_again(http::verb method, bool has_body);

// Says in an answer's head whether the connection stays open after it, in
// the words the client's version reads: HTTP/1.1 keeps it unless told
// "close", HTTP/1.0 closes it unless told "keep-alive".
void say_keep_alive(http::response_header<>& head, bool keep, unsigned client_version);

// The end of the head at the start of `bytes` (past its empty line), or
// npos while it is still to come. A head ended by bare LFs counts, so that
// the parser refuses it at once.
std::size_t head_end(std::string_view bytes);

// An answer's head as it came (through its empty line), without its
// Content-Length fields when a Transfer-Encoding field ends in chunked: the
// chunked coding wins and the length is dropped (RFC 9112 6.3). Otherwise
// unchanged.
std::string drop_length_beside_chunked(std::string_view head);

}  // namespace quorvel::adblock::proxy
