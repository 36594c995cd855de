/*
 * Works out how HTTP/1.x message bodies are delimited and relays them piece by piece. The framing
 * functions read a head's Transfer-Encoding and Content-Length into a BodyFraming, and
 * serialize_head writes heads back as text. BodyDecoder takes the incoming bytes in any split,
 * returns views of the body data and keeps the trailer lines that are allowed through. Chunked
 * bodies move through size line, data, CRLF, again a size line, then trailers and done.
 * BodyEncoder writes outgoing data either as one chunk per call plus a final chunk, or as the bare
 * bytes.
 */
#include "adblock/proxy/body_relay.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace quorvel::adblock::proxy {

namespace beast = boost::beast;

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The last coding named by the message's Transfer-Encoding fields, in lower
// case; empty without any.
template <bool isRequest>
std::optional<std::string> last_transfer_coding(const http::header<isRequest>& head) {
  std::optional<std::string> last;
  // Equal field names sit next to each other from find() onward, so the loop reads every
  // Transfer-Encoding field and stops at the first other name.
  for (auto it = head.find(http::field::transfer_encoding);
       it != head.end() && it->name() == http::field::transfer_encoding; ++it) {
    const std::string_view value(it->value().data(), it->value().size());
    for (std::size_t start = 0; start <= value.size();) {
      const auto comma = value.find(',', start);
      const auto token = trim(value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
      if (!token.empty()) {
        // Parameters after ';' are dropped. Example: "gzip, Chunked ; q=1" yields "chunked" as the
        // last coding.
        std::string lower(token.substr(0, token.find(';')));
        lower = std::string(trim(lower));
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
        // Empty list elements such as the middle of "gzip,,chunked" are skipped, so they cannot
        // become the last coding.
        last = lower;
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return last;
}

// The Content-Length of the head: every value (and every element of a list)
// the same number. Nothing when absent; an error when they differ or one is
// not a number.
template <bool isRequest>
std::optional<std::optional<std::uint64_t>> content_length(const http::header<isRequest>& head) {
  // The outer optional being empty means an error; an empty inner optional means no Content-Length
  // field was present.
  std::optional<std::uint64_t> length;
  for (auto it = head.find(http::field::content_length);
       it != head.end() && it->name() == http::field::content_length; ++it) {
    const std::string_view value(it->value().data(), it->value().size());
    for (std::size_t start = 0; start <= value.size();) {
      const auto comma = value.find(',', start);
      const auto token = trim(value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
      std::uint64_t n = 0;
      const auto [end, err] = std::from_chars(token.data(), token.data() + token.size(), n);
      // from_chars rejects a sign, spaces inside the number and values past 2^64, and an empty
      // element such as the one after "10," is rejected too.
      if (token.empty() || err != std::errc() || end != token.data() + token.size()) return std::nullopt;
      // Repeats must agree: "10, 10" gives 10, while "10, 11" is an error.
      if (length && *length != n) return std::nullopt;
      length = n;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return length;
}

// Whether a trailer line may go on: a well-formed field (a token for its
// name, then a value of visible characters, spaces and tabs only: no CR,
// LF or NUL that could start a line of its own downstream) whose field a
// trailer may carry at all. What frames, routes or governs the message
// (RFC 9110 6.5.1) is read from the head alone; a receiver that merged such
// a field from a trailer would be told something the sender's framing
// never said.
bool trailer_field_passes(std::string_view line) {
  const auto colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  if (name.empty()) return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos)) return false;
  }
  for (const char c : line.substr(colon + 1)) {
    const auto u = static_cast<unsigned char>(c);
    // Only control characters other than tab, and DEL, are rejected; bytes from 0x80 up pass as
    // obsolete text.
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  static constexpr std::string_view kNotInTrailers[] = {
      "content-length", "transfer-encoding", "trailer", "te", "host", "connection", "keep-alive", "upgrade",
      "proxy-connection", "content-encoding", "content-type", "content-range", "range", "expect", "max-forwards",
      "cache-control", "authorization", "proxy-authorization", "www-authenticate", "proxy-authenticate", "cookie",
      "set-cookie", "location", "retry-after", "vary"};
  for (const auto forbidden : kNotInTrailers)
    if (beast::iequals(name, forbidden)) return false;
  // Every "if-" field is also refused, as a conditional request field.
  return !(name.size() > 3 && beast::iequals(name.substr(0, 3), "if-"));
}

template <bool isRequest>
void append_fields(std::string& out, const http::header<isRequest>& head) {
  for (const auto& field : head) {
    out.append(field.name_string().data(), field.name_string().size());
    out.append(": ");
    out.append(field.value().data(), field.value().size());
    out.append("\r\n");
  }
  // The empty line ends the head, so the returned text is ready to send before any body.
  out.append("\r\n");
}

}  // namespace

std::optional<BodyFraming> request_body_framing(const http::request_header<>& head) {
  // Transfer-Encoding takes precedence over Content-Length whenever it is present.
  if (const auto coding = last_transfer_coding(head)) {
    // A request whose last coding is not chunked has no end the proxy can find, so it gets no
    // framing.
    if (*coding != "chunked") return std::nullopt;
    return BodyFraming{Framing::chunked};
  }
  const auto length = content_length(head);
  if (!length) return std::nullopt;
  // An absent or zero Content-Length both mean the request has no body.
  if (!*length || **length == 0) return BodyFraming{Framing::none};
  return BodyFraming{Framing::length, **length};
}

BodyFraming response_body_framing(http::verb request_method, unsigned status, const http::response_header<>& head) {
  // These responses never carry a body, whatever their headers say.
  if (request_method == http::verb::head || (status >= 100 && status < 200) || status == 204 || status == 304)
    return {Framing::none};
  if (const auto coding = last_transfer_coding(head)) {
    // A coding other than chunked last: only the close ends it.
    return {*coding == "chunked" ? Framing::chunked : Framing::until_close};
  }
  const auto length = content_length(head);
  // A length that cannot be read: the close is the one end left to trust.
  if (!length || !*length) return {Framing::until_close};
  if (**length == 0) return {Framing::none};
  return {Framing::length, **length};
}

std::string serialize_head(const http::response_header<>& head) {
  const auto reason = head.reason();
  // An empty reason phrase is replaced with the standard phrase for the status code.
  const auto text = reason.empty() ? http::obsolete_reason(head.result()) : reason;
  // Beast stores the version as major*10 + minor, so 11 prints as "1.1".
  std::string out = fmt::format("HTTP/{}.{} {} {}\r\n", head.version() / 10, head.version() % 10, head.result_int(),
                                std::string_view(text.data(), text.size()));
  append_fields(out, head);
  return out;
}

std::string serialize_head(const http::request_header<>& head) {
  const auto method = head.method_string();
  std::string out = fmt::format("{} {} HTTP/{}.{}\r\n", std::string_view(method.data(), method.size()),
                                std::string_view(head.target().data(), head.target().size()), head.version() / 10,
                                head.version() % 10);
  append_fields(out, head);
  return out;
}

bool expects_continue(const http::request_header<>& head) {
  const auto it = head.find(http::field::expect);
  // Only the first Expect field is read; HTTP/1.0 requests never get a 100 Continue.
  return head.version() >= 11 && it != head.end() &&
         beast::iequals(trim(std::string_view(it->value().data(), it->value().size())), "100-continue");
}

BodyDecoder::BodyDecoder(BodyFraming framing) : framing_(framing) {
  switch (framing.kind) {
    case Framing::none:
      state_ = State::done;
      break;
    case Framing::length:
      remaining_ = framing.length;
      // A zero length ends at once, so decode() consumes nothing from it.
      state_ = remaining_ == 0 ? State::done : State::body;
      break;
    case Framing::chunked:
      state_ = State::size_line;
      break;
    case Framing::until_close:
      state_ = State::body;
      break;
  }
}

bool BodyDecoder::take_size_line(std::string_view line, boost::system::error_code& ec) {
  // chunk-size [ chunk-ext ]: hex digits, then optional ";name[=value]"s,
  // which say nothing about the bytes and are not passed on.
  std::size_t digits = 0;
  std::uint64_t size = 0;
  while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) {
    // Shifting the size left by four more bits would pass 2^64 once it reaches 2^60. Example: 17
    // hex digits starting with 1 are refused at the 17th digit.
    if (size >> 60) {
      ec = http::error::bad_chunk;  // past 2^64
      return false;
    }
    const char c = line[digits];
    // OR-ing 0x20 lower-cases A to F, so both cases give 10 to 15.
    size = size * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    ++digits;
  }
  if (digits == 0) {
    ec = http::error::bad_chunk;
    return false;
  }
  const auto rest = trim(line.substr(digits));
  // Chunk extensions are accepted without checking what follows the ';'.
  if (!rest.empty() && rest.front() != ';') {
    ec = http::error::bad_chunk_extension;
    return false;
  }
  remaining_ = size;
  state_ = size == 0 ? State::trailers : State::data;
  // The CRLF counter restarts for the data that follows this size line.
  data_end_seen_ = 0;
  return true;
}

std::size_t BodyDecoder::decode(std::string_view in, std::vector<std::string_view>& data,
                                boost::system::error_code& ec) {
  std::size_t at = 0;
  // The loop stops at done and leaves the rest of the input unconsumed; the return value says how
  // far it read, so following bytes can go to the next message.
  while (at < in.size() && state_ != State::done) {
    switch (state_) {
      case State::body: {
        const std::size_t take =
            framing_.kind == Framing::until_close ? in.size() - at
                                                  : static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - at));
        // The views point into in, so they are valid only as long as the caller's buffer is.
        data.push_back(in.substr(at, take));
        at += take;
        decoded_ += take;
        if (framing_.kind == Framing::length) {
          remaining_ -= take;
          if (remaining_ == 0) state_ = State::done;
        }
        break;
      }
      case State::data: {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - at));
        data.push_back(in.substr(at, take));
        at += take;
        decoded_ += take;
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::data_end;
        break;
      }
      case State::data_end: {
        static constexpr std::string_view kCrlf = "\r\n";
        // The CR and LF after chunk data must come exactly in that order; data_end_seen_ keeps the
        // position when they arrive in separate pieces.
        if (in[at] != kCrlf[data_end_seen_]) {
          ec = http::error::bad_chunk;
          return at;
        }
        ++at;
        if (++data_end_seen_ == 2) state_ = State::size_line;
        break;
      }
      case State::size_line:
      case State::trailers: {
        const auto newline = in.find('\n', at);
        const std::size_t end = newline == std::string_view::npos ? in.size() : newline + 1;
        const std::size_t limit = state_ == State::size_line ? kMaxLine : kMaxTrailers;
        // The check applies to the partial line too, so a peer cannot grow line_ without bound by
        // never sending a newline.
        if (line_.size() + (end - at) > limit || trailers_.size() + line_.size() + (end - at) > kMaxTrailers) {
          ec = state_ == State::size_line ? http::error::bad_chunk : http::error::header_limit;
          return at;
        }
        line_.append(in.substr(at, end - at));
        at = end;
        if (newline == std::string_view::npos) break;  // the line goes on in the next piece
        std::string_view line(line_);
        // Only the LF is required; a CR before it is stripped when present.
        line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (state_ == State::size_line) {
          if (!take_size_line(line, ec)) return at;
        } else if (line.empty()) {
          state_ = State::done;
        } else {
          // A line starting with whitespace (obsolete folding) or having no colon is a malformed
          // trailer and ends decoding with an error.
          if (line.front() == ' ' || line.front() == '\t' || line.find(':') == std::string_view::npos) {
            ec = http::error::bad_field;
            return at;
          }
          // Trailers that fail the filter are dropped silently, while the message still decodes.
          if (trailer_field_passes(line)) {
            trailers_.append(line);
            trailers_.append("\r\n");
          }
        }
        line_.clear();
        break;
      }
      case State::done:
        break;
    }
  }
  return at;
}

void BodyDecoder::end_of_stream(boost::system::error_code& ec) {
  if (state_ == State::done) return;
  if (framing_.kind == Framing::until_close) {
    state_ = State::done;
    return;
  }
  // Any other framing that ends before its last byte is an incomplete message.
  ec = http::error::partial_message;
}

std::vector<boost::asio::const_buffer> BodyEncoder::frame(std::string& prefix,
                                                          std::span<const std::string_view> data) const {
  std::vector<boost::asio::const_buffer> out;
  if (kind_ == Framing::chunked) {
    std::size_t size = 0;
    for (const auto piece : data) size += piece.size();
    if (size > 0) {
      // 24 bytes cover the size line (at most 16 hex digits plus CRLF) and the CRLF after the
      // data.
      prefix.reserve(prefix.size() + size + 24);
      // All pieces go into one chunk. Example: "abc" and "de" become "5\r\nabcde\r\n".
      fmt::format_to(std::back_inserter(prefix), "{:x}\r\n", size);
      for (const auto piece : data) prefix.append(piece);
      prefix.append("\r\n");
    }
    // The buffers refer to prefix and the pieces, so both must stay alive until the write
    // completes.
    if (!prefix.empty()) out.push_back(boost::asio::buffer(prefix));
    return out;
  }
  if (!prefix.empty()) out.push_back(boost::asio::buffer(prefix));
  for (const auto piece : data)
    if (!piece.empty()) out.push_back(boost::asio::buffer(piece.data(), piece.size()));
  return out;
}

void BodyEncoder::finish(std::string& prefix, std::string_view trailers) const {
  if (kind_ != Framing::chunked) return;
  prefix.append("0\r\n");
  // Each kept trailer already ends in CRLF, so the final CRLF closes the trailer section.
  prefix.append(trailers);
  prefix.append("\r\n");
}

}  // namespace quorvel::adblock::proxy
