// The one way a message body crosses the proxy, either way: the upload to
// the origin, the answer passed through to the browser, the rest of a page
// that gave its rewrite up, the rewritten page and the proxy's own replies.
// The sender's framing keeps its meaning: a Content-Length body ends at its
// length, a chunked one at its last chunk (the trailer fields it may carry
// passed on), one without either at the end of its stream; a HEAD answer, a
// 1xx, 204 or 304 has none, whatever its head says.
//
//   BodyDecoder decoder(response_body_framing(method, status, head));
//   auto result = co_await relay_body(read_origin, upstream_buffer, decoder,
//                                     decoder.framing().kind, write_browser, serialize_head(head));
//   if (result.end == RelayEnd::malformed && !result.body_sent) ... a 502 can still be sent ...
//
// The relay reads one piece at a time and writes each piece as it came (one
// read, one write), so every read and every write takes its own limit from
// the caller's source and sink. Chunks are passed on re-chunked, one chunk
// per piece read: their sizes and extensions are the sender's wire detail,
// their bytes and trailers are what is kept.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::adblock::proxy {

namespace http = boost::beast::http;

enum class Framing { none, length, chunked, until_close };

struct BodyFraming {
  Framing kind = Framing::none;
  std::uint64_t length = 0;  // of a Content-Length body
};

// A request's body: chunked when its Transfer-Encoding ends in chunked,
// else its Content-Length (none when 0 or absent). Nothing: it cannot be
// delimited (a transfer coding other than chunked last, or a length that
// is not one number), and the request is to be refused.
std::optional<BodyFraming> request_body_framing(const http::request_header<>& head);
// An answer's body: none for HEAD, 1xx, 204 and 304; chunked when its
// Transfer-Encoding ends in chunked; its Content-Length; else it runs until
// the origin closes.
BodyFraming response_body_framing(http::verb request_method, unsigned status, const http::response_header<>& head);

// The head as it stands, ready to send: its start line and its fields in
// their order, then the empty line.
std::string serialize_head(const http::response_header<>& head);
std::string serialize_head(const http::request_header<>& head);

// Whether the client waits for a 100 before it sends the body.
bool expects_continue(const http::request_header<>& head);

// Turns the wire form of a body back into its bytes, piece by piece, over
// whatever split of its input the network makes: a chunk's size line may
// arrive apart from its data, its data a byte at a time.
class BodyDecoder {
 public:
  // Longest chunk size line (with its extensions) and longest trailer
  // section held while they come.
  static constexpr std::size_t kMaxLine = 4096;
  static constexpr std::size_t kMaxTrailers = 64 * 1024;

  explicit BodyDecoder(BodyFraming framing);

  // Takes what it can of `in`, appending the body bytes found in it to
  // `data` (views into `in`). Returns how many bytes of `in` it used; what
  // it leaves after the body's end belongs to the next message. `ec`:
  // the framing is broken (bad_chunk, bad_chunk_extension, header_limit).
  std::size_t decode(std::string_view in, std::vector<std::string_view>& data, boost::system::error_code& ec);
  // The stream ended: a body that runs until the close is done; any other
  // not yet done is cut (partial_message).
  void end_of_stream(boost::system::error_code& ec);

  bool done() const { return state_ == State::done; }
  const BodyFraming& framing() const { return framing_; }
  // The chunked body's trailer fields as received, each line with its CRLF
  // (empty without): only the well-formed ones (a token name, a value
  // without CR, LF, NUL or other controls) of fields a trailer may carry;
  // framing, routing, control, authentication and cookie fields, and any
  // malformed line, are dropped.
  const std::string& trailers() const { return trailers_; }
  // Body bytes decoded so far.
  std::uint64_t decoded() const { return decoded_; }

 private:
  enum class State { size_line, data, data_end, trailers, done, body };
  bool take_size_line(std::string_view line, boost::system::error_code& ec);

  BodyFraming framing_;
  State state_;
  std::uint64_t remaining_ = 0;
  std::uint64_t decoded_ = 0;
  std::string line_;      // a size line or trailer line not yet whole
  std::string trailers_;
  std::size_t data_end_seen_ = 0;  // of the CRLF after a chunk's data
};

// What a relay came to.
enum class RelayEnd {
  whole,          // the body is through, its end passed on
  stopped,        // the source or the sink asked to stop (operation_aborted); the decoder can go on later
  source_failed,  // the read failed, or the stream ended before the body did
  malformed,      // the sender's framing is broken
  sink_failed,    // a write failed
};

struct RelayResult {
  RelayEnd end = RelayEnd::whole;
  boost::system::error_code ec;
  // Whether any byte of the body, or its end, went to the sink (the prefix
  // alone does not count): until then the receiver can still be told of a
  // failure in a reply of its own.
  bool body_sent = false;
  // Whether anything at all went (the prefix included).
  bool anything_sent = false;
};

// Adds the framing of `kind` to body bytes on their way out.
class BodyEncoder {
 public:
  explicit BodyEncoder(Framing kind) : kind_(kind) {}
  // The buffers to write for `data` after `prefix` (which, chunked, gets
  // the chunk appended, so that one buffer goes out; otherwise the views
  // follow it). They stay valid while `prefix` and `data` do.
  std::vector<boost::asio::const_buffer> frame(std::string& prefix, std::span<const std::string_view> data) const;
  // The end of the body: chunked, the last chunk and `trailers`.
  void finish(std::string& prefix, std::string_view trailers) const;
  Framing kind() const { return kind_; }

 private:
  Framing kind_;
};

// The largest piece one write carries: a body already in memory (the
// rewritten page, a reply) goes out in pieces of this, each with its own
// limit.
inline constexpr std::size_t kBodyPiece = 64 * 1024;

// Relays the body that `decoder` reads, from `buffer` and then `source`,
// to `sink` in the framing `out`, `prefix` (a head, or bytes already
// framed) going first: with the first body bytes when they are at hand,
// else on its own before the relay waits for them.
//
//   source(buffer, ec) -> awaitable<void>: reads more into `buffer`
//     (commits it); ec eof: the stream ended; operation_aborted: stop.
//   sink(buffers, ec) -> awaitable<void>: writes all of them;
//     operation_aborted: stop (what it was given counts as taken).
//
// The bytes after the body stay in `buffer`.
template <typename Source, typename Sink>
boost::asio::awaitable<RelayResult> relay_body(Source&& source, boost::beast::flat_buffer& buffer,
                                               BodyDecoder& decoder, Framing out, Sink&& sink,
                                               std::string prefix = {}) {
  // A body that has none gets no framing either (no last chunk after a
  // HEAD answer's head).
  if (decoder.framing().kind == Framing::none) out = Framing::none;
  const BodyEncoder encoder(out);
  RelayResult result;
  std::vector<std::string_view> data;
  // Named, not braced in the co_await: GCC cannot keep an initializer
  // list's array alive across a suspension.
  auto just_prefix = [&prefix] { return std::vector<boost::asio::const_buffer>(1, boost::asio::buffer(prefix)); };
  auto send = [&](std::vector<boost::asio::const_buffer> buffers, bool body) -> boost::asio::awaitable<bool> {
    boost::system::error_code ec;
    co_await sink(std::span<const boost::asio::const_buffer>(buffers), ec);
    result.anything_sent = true;
    result.body_sent = result.body_sent || body;
    prefix.clear();
    if (ec == boost::asio::error::operation_aborted) {
      result.end = RelayEnd::stopped;
      co_return false;
    }
    if (ec) {
      result.end = RelayEnd::sink_failed;
      result.ec = ec;
      co_return false;
    }
    co_return true;
  };
  while (!decoder.done()) {
    boost::system::error_code ec;
    if (buffer.size() == 0) {
      // Nothing at hand: what waits to go out goes before the wait.
      if (!prefix.empty() && !co_await send(just_prefix(), false)) co_return result;
      co_await source(buffer, ec);
      if (ec == boost::asio::error::eof) {
        ec = {};
        decoder.end_of_stream(ec);
        if (ec) {
          result.end = RelayEnd::source_failed;
          result.ec = ec;
          co_return result;
        }
        break;
      }
      if (ec == boost::asio::error::operation_aborted) {
        result.end = RelayEnd::stopped;
        co_return result;
      }
      if (ec) {
        result.end = RelayEnd::source_failed;
        result.ec = ec;
        co_return result;
      }
      continue;
    }
    const auto bytes = buffer.data();
    data.clear();
    const std::size_t used =
        decoder.decode(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()), data, ec);
    if (ec) {
      result.end = RelayEnd::malformed;
      result.ec = ec;
      co_return result;
    }
    if (decoder.done()) {
      // The body's last bytes and its end in one write.
      auto buffers = encoder.frame(prefix, data);
      if (out == Framing::chunked) {
        encoder.finish(prefix, decoder.trailers());
        buffers = just_prefix();
      }
      const bool ok = co_await send(std::move(buffers), true);
      buffer.consume(used);
      if (ok) result.end = RelayEnd::whole;
      co_return result;
    }
    bool any = false;
    for (const auto piece : data) any = any || !piece.empty();
    if (any) {
      const bool ok = co_await send(encoder.frame(prefix, data), true);
      buffer.consume(used);
      if (!ok) co_return result;
    } else {
      buffer.consume(used);
    }
  }
  // Ended by the stream (a body until close), or done with nothing left.
  encoder.finish(prefix, decoder.trailers());
  if (!prefix.empty() && !co_await send(just_prefix(), true)) co_return result;
  result.end = RelayEnd::whole;
  co_return result;
}

// A body already in memory: `head` and then `body` in pieces of kBodyPiece
// (the first with the head), each one write of `sink`.
template <typename Sink>
boost::asio::awaitable<RelayResult> send_whole(Sink&& sink, std::string head, std::string_view body) {
  RelayResult result;
  std::size_t at = 0;
  do {
    const std::string_view piece = body.substr(at, kBodyPiece);
    std::vector<boost::asio::const_buffer> buffers;
    if (!head.empty()) buffers.push_back(boost::asio::buffer(head));
    if (!piece.empty()) buffers.push_back(boost::asio::buffer(piece));
    boost::system::error_code ec;
    co_await sink(std::span<const boost::asio::const_buffer>(buffers), ec);
    result.anything_sent = true;
    result.body_sent = result.body_sent || !piece.empty();
    head.clear();
    if (ec) {
      result.end = RelayEnd::sink_failed;
      result.ec = ec;
      co_return result;
    }
    at += piece.size();
  } while (at < body.size());
  co_return result;
}

}  // namespace quorvel::adblock::proxy
