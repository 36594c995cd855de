/*
 * Implements the proxy's stateless HTTP helpers. It parses absolute-form and CONNECT targets into
 * host and port strings, removes hop-by-hop fields from Beast headers, and decides the upgrade,
 * resend and keep-alive wording. It also finds the end of a raw response head and rewrites that
 * head as text. No function keeps state between calls, so they can run in any order.
 * strip_hop_by_hop takes the answer of is_upgrade_request as its keep_upgrade flag.
 */
#include "adblock/proxy/internal/http_message.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <cctype>
#include <vector>

namespace quorvel::adblock::proxy {

namespace beast = boost::beast;

std::optional<Target> parse_absolute(std::string_view url) {
  Target target;
  std::string_view rest;
  if (url.size() >= 7 && beast::iequals(url.substr(0, 7), "http://")) {
    rest = url.substr(7);
    target.port = "80";
  } else if (url.size() >= 8 && beast::iequals(url.substr(0, 8), "https://")) {
    rest = url.substr(8);
    target.tls = true;
    target.port = "443";
  } else {
    return std::nullopt;
  }
  // The authority ends at the first '/', '?' or '#'; if none of them appears, the whole rest is
  // authority and the path is empty.
  const auto path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  std::string_view path = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // A bracketed IPv6 literal keeps its inner colons; only a ':' right after ']' may start a port,
  // and any other character there rejects the URL.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    target.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      target.port = std::string(authority.substr(close + 2));
    }
  } else {
    // Without brackets the last ':' splits host from port; with no colon, substr(0, npos) keeps
    // the whole authority as host and the scheme's default port stays.
    const auto colon = authority.rfind(':');
    target.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) target.port = std::string(authority.substr(colon + 1));
  }
  if (target.host.empty() || target.port.empty() ||
      target.port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  // The fragment never goes to the origin; a path starting with '?' gets a leading '/', so "?q"
  // becomes "/?q", and an empty path becomes "/".
  path = path.substr(0, path.find('#'));
  target.origin_form = path.empty() ? "/" : (path.front() == '?' ? "/" + std::string(path) : std::string(path));
  return target;
}

// host:port of a CONNECT request.
std::optional<std::pair<std::string, std::string>> parse_authority(std::string_view authority) {
  // Unlike parse_absolute there is no default port: a bare name fails, and a bracketed host must
  // be followed by "]:", so "[::1]" fails while "[2001:db8::1]:8443" gives "2001:db8::1" and
  // "8443".
  std::string host, port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(authority.substr(1, close - 1));
    port = std::string(authority.substr(close + 2));
  } else {
    // The last ':' splits, so ":443" yields an empty host, which the check below rejects.
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(authority.substr(0, colon));
    port = std::string(authority.substr(colon + 1));
  }
  if (host.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::pair{host, port};
}

// Headers meant for one hop only; an upgrade keeps its Connection and
// Upgrade.
template <bool isRequest>
void strip_hop_by_hop(http::header<isRequest>& head, bool keep_upgrade) {
  // Every name listed by any Connection field is collected first, and nothing is erased until all
  // the Connection fields have been read.
  std::vector<std::string> listed;
  for (auto it = head.find(http::field::connection); it != head.end() && it->name() == http::field::connection; ++it) {
    std::string_view value(it->value().data(), it->value().size());
    // Each value is split on commas and trimmed of spaces and tabs, and empty tokens are skipped;
    // "close, X-Drop ,transfer-encoding, Upgrade" yields close, X-Drop, transfer-encoding and
    // Upgrade.
    for (std::size_t start = 0; start <= value.size();) {
      const auto comma = value.find(',', start);
      std::string_view token = value.substr(start, comma == std::string_view::npos ? value.npos : comma - start);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (!token.empty()) listed.emplace_back(token);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  for (const auto& name : listed) {
    // With keep_upgrade a listed "upgrade" survives, and the two framing fields are never erased
    // by name, whatever Connection lists.
    if (keep_upgrade && beast::iequals(name, "upgrade")) continue;
    if (beast::iequals(name, "transfer-encoding") || beast::iequals(name, "content-length")) continue;
    head.erase(name);
  }
  // Without an upgrade, Connection and Upgrade themselves go; with one they stay so the handshake
  // reaches the next hop.
  if (!keep_upgrade) {
    head.erase(http::field::connection);
    head.erase(http::field::upgrade);
  }
  // These four are removed in every case, whether or not Connection listed them.
  head.erase(http::field::keep_alive);
  head.erase(http::field::proxy_connection);
  head.erase(http::field::proxy_authorization);
  head.erase(http::field::te);
}

// True only when an Upgrade field exists and some Connection field, lowercased, contains "upgrade"
// as a substring, so "Keep-Alive, Upgrade" matches.
bool is_upgrade_request(const http::request_header<>& head) {
  return head.find(http::field::upgrade) != head.end() && [&] {
    for (auto it = head.find(http::field::connection); it != head.end() && it->name() == http::field::connection;
         ++it) {
      std::string value(it->value());
      for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (value.find("upgrade") != std::string::npos) return true;
    }
    return false;
  }();
}

// Any body makes the answer false; without one only the six listed methods return true, and every
// other verb returns false.
bool may_send_again(http::verb method, bool has_body) {
  if (has_body) return false;
  switch (method) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::options:
    case http::verb::trace:
    case http::verb::put:
    case http::verb::delete_:
      return true;
    default:
      return false;
  }
}

void say_keep_alive(http::response_header<>& head, bool keep, unsigned client_version) {
  // Connection is a hop's own field: what the origin said there is gone
  // by now (strip_hop_by_hop), so this is all the browser reads.
  if (!keep)
    head.set(http::field::connection, "close");
  else if (client_version < 11)
    head.set(http::field::connection, "keep-alive");
}

// Both terminators are searched and the earlier end wins; npos is the largest size_t, so std::min
// gives npos only when neither is found. For "HTTP/1.1 200 OK\r\nA: 1\r\n\r\nbody" the CRLF pair
// starts at 21, giving 25.
std::size_t head_end(std::string_view bytes) {
  const auto crlf = bytes.find("\r\n\r\n");
  const auto lf = bytes.find("\n\n");
  const auto end = std::min(crlf == std::string_view::npos ? crlf : crlf + 4, lf == std::string_view::npos ? lf : lf + 2);
  return end;
}

std::string drop_length_beside_chunked(std::string_view head) {
  const auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const auto trim = [](std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
      text.remove_suffix(1);
    return text;
  };
  // Each line keeps its own line ending, so the kept lines can be appended back unchanged.
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < head.size();) {
    const auto newline = head.find('\n', at);
    const std::size_t end = newline == std::string_view::npos ? head.size() : newline + 1;
    lines.push_back(head.substr(at, end - at));
    at = end;
  }
  bool chunked = false, length = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = lower(lines[i].substr(0, colon));
    if (name == "content-length") length = true;
    if (name != "transfer-encoding") continue;
    std::string_view value = lines[i].substr(colon + 1);
    // Only the text after the last comma and before any ';' is compared, so "gzip, Chunked" counts
    // as chunked and "chunked, gzip" does not.
    if (const auto comma = value.rfind(','); comma != std::string_view::npos) value.remove_prefix(comma + 1);
    value = trim(value.substr(0, value.find(';')));
    // The last Transfer-Encoding field's last coding is the one that counts.
    chunked = lower(value) == "chunked";
  }
  // Unless a chunked coding and a Content-Length were both seen, the head is returned exactly as
  // given.
  if (!chunked || !length) return std::string(head);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Every Content-Length line is dropped whatever its case, and the status line is always kept.
    if (i > 0 && lower(lines[i].substr(0, lines[i].find(':'))) == "content-length") continue;
    out.append(lines[i]);
  }
  return out;
}

template void strip_hop_by_hop<true>(http::header<true>& head, bool keep_upgrade);
template void strip_hop_by_hop<false>(http::header<false>& head, bool keep_upgrade);

}  // namespace quorvel::adblock::proxy
