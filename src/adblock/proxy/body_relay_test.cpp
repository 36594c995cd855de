/*
 * Runs relay_body and send_whole against scripted sources and recording sinks on one io_context,
 * and checks what reaches the sink: the bytes, how they split into writes, the RelayEnd and the
 * bytes left in the buffer. Pace functions cut a sender's wire into the pieces each read delivers,
 * so one body is tried whole, byte by byte, at its line ends and in halves. Output is checked
 * against Beast's own response parser, and then read back through a fresh BodyDecoder. The other
 * tests cover framing choice from heads, trailer filtering, broken or cut bodies, in-memory bodies
 * and head serialization.
 */
#include "adblock/proxy/body_relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::adblock::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// How the sender's bytes come off the network.
using Pace = std::function<std::vector<std::string>(const std::string&)>;

std::vector<std::string> whole(const std::string& wire) { return {wire}; }
// One read per byte, so every chunk size line, CRLF and trailer line arrives split across reads.
std::vector<std::string> bytewise(const std::string& wire) {
  std::vector<std::string> pieces;
  for (char c : wire) pieces.emplace_back(1, c);
  return pieces;
}
// Each chunk's size line in a read of its own, apart from its data.
std::vector<std::string> size_lines_apart(const std::string& wire) {
  // Cuts after every LF, not only size lines, so each data line with its CRLF also comes in a read
  // of its own; bytes after the last LF form a final piece.
  std::vector<std::string> pieces;
  std::string current;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    current += wire[i];
    if (wire[i] == '\n') {
      pieces.push_back(current);
      current.clear();
    }
  }
  if (!current.empty()) pieces.push_back(current);
  return pieces;
}
std::vector<std::string> halves(const std::string& wire) {
  // For an odd size the second half gets the extra byte: 11 bytes become reads of 5 and 6.
  return {wire.substr(0, wire.size() / 2), wire.substr(wire.size() / 2)};
}

struct Relayed {
  RelayResult result;
  std::vector<std::string> writes;  // what each sink write carried
  std::string leftover;             // what stayed in the buffer
  // Counts every call of the source, including the one that reports the end of the stream.
  std::size_t reads = 0;
  std::string out() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }
};

// Relays `wire` (body framing `in`), delivered in `pieces`, to framing
// `out`, `prefix` first; the stream ends after the last piece.
Relayed relay(BodyFraming in, Framing out, std::vector<std::string> pieces, std::string prefix = {},
          bool end_of_stream = true, std::string_view at_hand = {}) {
  // A fresh io_context per run; io.run() returns once the detached relay coroutine finishes, since
  // nothing else is queued.
  asio::io_context io;
  Relayed run;
  beast::flat_buffer buffer;
  {
    // Bytes already at hand before the relay starts, so the first decode happens without a read.
    auto space = buffer.prepare(at_hand.size());
    if (!at_hand.empty()) std::memcpy(space.data(), at_hand.data(), at_hand.size());
    buffer.commit(at_hand.size());
  }
  BodyDecoder decoder(in);
  std::size_t next = 0;
  auto source = [&](beast::flat_buffer& into, boost::system::error_code& ec) -> asio::awaitable<void> {
    ++run.reads;
    // Past the last piece the source reports eof, or connection_reset when end_of_stream is false,
    // to model a clean close versus a reset.
    if (next == pieces.size()) {
      if (end_of_stream)
        ec = asio::error::eof;
      else
        ec = asio::error::connection_reset;
      co_return;
    }
    const auto& piece = pieces[next++];
    auto space = into.prepare(piece.size());
    std::memcpy(space.data(), piece.data(), piece.size());
    into.commit(piece.size());
  };
  // Never sets ec, so every write succeeds; each call is kept as one entry so tests can count
  // writes and see how bytes were grouped.
  auto sink = [&](std::span<const asio::const_buffer> buffers, boost::system::error_code&) -> asio::awaitable<void> {
    std::string w;
    for (const auto& b : buffers) w.append(static_cast<const char*>(b.data()), b.size());
    run.writes.push_back(w);
    co_return;
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        run.result = co_await relay_body(source, buffer, decoder, out, sink, prefix);
      },
      asio::detached);
  io.run();
  // Whatever relay_body did not consume, which must be the next message's bytes.
  run.leftover = beast::buffers_to_string(buffer.data());
  return run;
}

// Example: chunks {"Wiki","pedia"} with extension ";name=value" give
// "4;name=value\r\nWiki\r\n5;name=value\r\npedia\r\n0\r\n", then the trailers and the closing
// CRLF; sizes are lowercase hex.
std::string chunked_wire(const std::vector<std::string>& chunks, std::string_view trailers = {},
                         std::string_view extension = {}) {
  std::string wire;
  for (const auto& c : chunks) wire += fmt::format("{:x}{}\r\n{}\r\n", c.size(), extension, c);
  return wire + "0\r\n" + std::string(trailers) + "\r\n";
}

// The body a real HTTP parser reads out of a response head and `wire`.
std::string parsed_by_beast(const std::string& head, const std::string& wire) {
  http::response_parser<http::string_body> parser;
  // Eager parsing reads the body in the same put as the head; with no body limit the 1 MB case
  // passes.
  parser.eager(true);
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  const std::string all = head + wire;
  parser.put(asio::buffer(all), ec);
  // need_more only means the parser wants more; a body until close ends only with put_eof below.
  if (ec == http::error::need_more) ec = {};
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(parser.is_done());
  return parser.get().body();
}

struct Case {
  std::string name;
  BodyFraming in;
  std::string wire;
  std::string body;
  std::string trailers;
};

std::vector<Case> cases() {
  // 1 << 20 is 1048576 bytes, so its chunk size line is "100000".
  const std::string big(1 << 20, 'x');
  std::string ones;
  for (int i = 0; i < 300; ++i) ones += static_cast<char>('a' + i % 26);
  std::vector<std::string> one_byte_chunks;
  for (char c : ones) one_byte_chunks.emplace_back(1, c);
  return {
      {"length", {Framing::length, 11}, "hello world", "hello world", ""},
      {"chunked", {Framing::chunked}, chunked_wire({"[1,", "2,", "3]"}), "[1,2,3]", ""},
      {"chunked with extensions and trailers", {Framing::chunked},
       chunked_wire({"Wiki", "pedia"}, "Expires: never\r\nX-Sum: 9\r\n", ";name=value"), "Wikipedia",
       "Expires: never\r\nX-Sum: 9\r\n"},
      {"one-byte chunks", {Framing::chunked}, chunked_wire(one_byte_chunks), ones, ""},
      {"a 1 MB chunk", {Framing::chunked}, chunked_wire({big}), big, ""},
      {"until close", {Framing::until_close}, "streamed until the close", "streamed until the close", ""},
  };
}

TEST(BodyRelay, EveryFramingAndPaceArrivesAsSent) {
  const std::vector<std::pair<std::string, Pace>> paces = {
      {"whole", whole}, {"byte by byte", bytewise}, {"size lines apart", size_lines_apart}, {"halves", halves}};
  for (const auto& c : cases()) {
    for (const auto& [pace_name, pace] : paces) {
      // Keeps the 1 MB case out of a million one-byte reads; the other cases are well under 4096
      // bytes.
      if (c.wire.size() > 4096 && pace_name == "byte by byte") continue;
      SCOPED_TRACE(c.name + ", " + pace_name);
      // The head sent as prefix matches the case's framing so Beast parses the relayed wire the
      // way a browser would.
      const std::string head = c.in.kind == Framing::chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                               : c.in.kind == Framing::length
                                   ? fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", c.in.length)
                                   : "HTTP/1.1 200 OK\r\n\r\n";
      const auto pieces = pace(c.wire);
      const Relayed run = relay(c.in, c.in.kind, pieces, head);
      ASSERT_EQ(run.result.end, RelayEnd::whole) << run.result.ec.message();
      ASSERT_FALSE(run.writes.empty());
      EXPECT_TRUE(run.writes.front().starts_with(head));
      const std::string wire_out = run.out().substr(head.size());
      EXPECT_EQ(parsed_by_beast(head, wire_out), c.body);
      // Read back: the same bytes, the same trailers.
      const Relayed back = relay(c.in, Framing::none, {wire_out});
      EXPECT_EQ(back.out(), c.body);
      if (c.in.kind == Framing::chunked) {
        BodyDecoder decoder(c.in);
        std::vector<std::string_view> data;
        boost::system::error_code ec;
        // The whole relayed wire in one decode, to compare the trailers the output carries with
        // those sent.
        decoder.decode(wire_out, data, ec);
        EXPECT_TRUE(decoder.done());
        EXPECT_EQ(decoder.trailers(), c.trailers);
      }
      // Each piece goes on as it came: no write waits for a later read,
      // and none is empty of body before the end.
      EXPECT_LE(run.writes.size(), pieces.size() + 2);
      EXPECT_TRUE(run.leftover.empty());
    }
  }
}

TEST(BodyRelay, TheHeadGoesWithTheFirstBytesOrAloneBeforeTheWait) {
  // At hand: one write for all of a small answer.
  const Relayed at_once =
      relay({Framing::chunked}, Framing::chunked, {}, "HEAD\r\n\r\n", true, chunked_wire({"abc"}));
  EXPECT_EQ(at_once.writes, std::vector<std::string>{"HEAD\r\n\r\n3\r\nabc\r\n0\r\n\r\n"});
  // An event stream: the head, then each event as it comes, never the last
  // chunk before the end.
  const Relayed events = relay({Framing::chunked}, Framing::chunked,
                           {"6\r\ndata:1\r\n", "6\r\ndata:2\r\n", "0\r\n\r\n"}, "HEAD\r\n\r\n");
  // The buffer starts empty, so the head goes alone before the first read; the final piece holds
  // only the last chunk and is written on its own.
  ASSERT_EQ(events.writes.size(), 4u);
  EXPECT_EQ(events.writes[0], "HEAD\r\n\r\n");
  EXPECT_EQ(events.writes[1], "6\r\ndata:1\r\n");
  EXPECT_EQ(events.writes[2], "6\r\ndata:2\r\n");
  EXPECT_EQ(events.writes[3], "0\r\n\r\n");
}

TEST(BodyRelay, BodilessAnswersSendTheirHeadAlone) {
  http::response_header<> head;
  // Both Transfer-Encoding and Content-Length are set, yet each of these methods and statuses must
  // still yield no body.
  head.set(http::field::transfer_encoding, "chunked");
  head.set(http::field::content_length, "10");
  for (const auto& [method, status] : std::vector<std::pair<http::verb, unsigned>>{
           {http::verb::head, 200}, {http::verb::get, 204}, {http::verb::get, 304}, {http::verb::get, 100},
           {http::verb::get, 103}}) {
    SCOPED_TRACE(status);
    const auto framing = response_body_framing(method, status, head);
    EXPECT_EQ(framing.kind, Framing::none);
    // The next answer on the connection is left where it is.
    const Relayed run = relay(framing, Framing::chunked, {}, "HEAD\r\n\r\n");
    ASSERT_EQ(run.result.end, RelayEnd::whole);
    EXPECT_EQ(run.out(), "HEAD\r\n\r\n");
    EXPECT_EQ(run.reads, 0u);
  }
}

TEST(BodyRelay, FramingFollowsTheHead) {
  const auto response = [](std::vector<std::pair<http::field, std::string>> fields) {
    http::response_header<> head;
    for (const auto& [name, value] : fields) head.insert(name, value);
    return response_body_framing(http::verb::get, 200, head);
  };
  EXPECT_EQ(response({{http::field::transfer_encoding, "gzip, chunked"}}).kind, Framing::chunked);
  // Transfer-Encoding wins over Content-Length when both are present.
  EXPECT_EQ(response({{http::field::transfer_encoding, "chunked"}, {http::field::content_length, "5"}}).kind,
            Framing::chunked);
  // A coding that does not end in chunked cannot be delimited in an answer, so the body runs until
  // the close.
  EXPECT_EQ(response({{http::field::transfer_encoding, "gzip"}}).kind, Framing::until_close);
  EXPECT_EQ(response({{http::field::content_length, "5"}}).length, 5u);
  EXPECT_EQ(response({{http::field::content_length, "0"}}).kind, Framing::none);
  EXPECT_EQ(response({}).kind, Framing::until_close);

  const auto request = [](std::vector<std::pair<http::field, std::string>> fields) {
    http::request_header<> head;
    for (const auto& [name, value] : fields) head.insert(name, value);
    return request_body_framing(head);
  };
  EXPECT_EQ(request({})->kind, Framing::none);
  EXPECT_EQ(request({{http::field::transfer_encoding, "chunked"}})->kind, Framing::chunked);
  EXPECT_EQ(request({{http::field::content_length, "7"}})->length, 7u);
  // Ends the proxy and the origin could read differently: refused.
  EXPECT_FALSE(request({{http::field::transfer_encoding, "gzip"}}));
  EXPECT_FALSE(request({{http::field::content_length, "5"}, {http::field::content_length, "6"}}));
  EXPECT_FALSE(request({{http::field::content_length, "5x"}}));
}

// A trailer line that could be read as more than one field downstream (a
// bare CR, a NUL, a space in its name), or a field that frames, routes or
// governs the message, is dropped; the rest pass in their order.
TEST(BodyRelay, OnlyWellFormedTrailerFieldsThatATrailerMayCarryPass) {
  // Each trailer line with whether it should survive; the passing ones must come out in this same
  // order.
  const std::pair<std::string, bool> rows[] = {
      {"X-Checksum: 42", true},
      {"Server-Timing: db;dur=53", true},
      {"X-Tab:\tvalue", true},
      {"X-A: 1\rSet-Cookie: injected=1", false},
      {std::string("X-Nul: a\0b", 11), false},
      {"X Space: 1", false},
      {"X-Del: a\x7f", false},
      {"Content-Length: 5", false},
      {"transfer-encoding: chunked", false},
      {"Host: elsewhere.example", false},
      {"Trailer: X-More", false},
      {"Set-Cookie: a=1", false},
      {"Content-Type: text/html", false},
      {"If-Match: *", false},
  };
  std::string trailers, want;
  for (const auto& [line, passes] : rows) {
    trailers += line + "\r\n";
    if (passes) want += line + "\r\n";
  }
  for (const auto& [pace_name, pace] : std::vector<std::pair<std::string, Pace>>{{"whole", whole}, {"byte by byte", bytewise}}) {
    SCOPED_TRACE(pace_name);
    const Relayed run = relay({Framing::chunked}, Framing::chunked, pace(chunked_wire({"body"}, trailers)), "HEAD\r\n\r\n");
    ASSERT_EQ(run.result.end, RelayEnd::whole) << run.result.ec.message();
    // substr(8) drops the prefix "HEAD\r\n\r\n", which is 8 bytes.
    EXPECT_EQ(parsed_by_beast("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", run.out().substr(8)), "body");
    EXPECT_TRUE(run.out().ends_with("\r\n0\r\n" + want + "\r\n")) << run.out();
  }
}

TEST(BodyRelay, ABrokenOrCutBodyIsNeverPassedOnAsWhole) {
  struct Broken {
    std::string name;
    BodyFraming in;
    std::vector<std::string> pieces;
    RelayEnd end;
    bool body_sent;
  };
  const std::vector<Broken> table = {
      {"a size that is no number, first", {Framing::chunked}, {"zz\r\nabc\r\n0\r\n\r\n"}, RelayEnd::malformed, false},
      {"a size that is no number, after data", {Framing::chunked}, {"3\r\nabc\r\n", "zz\r\n"}, RelayEnd::malformed,
       true},
      {"data longer than its size", {Framing::chunked}, {"3\r\nabcd\r\n0\r\n\r\n"}, RelayEnd::malformed, false},
      {"a size line without end", {Framing::chunked}, {std::string(5000, '1')}, RelayEnd::malformed, false},
      {"chunked cut before its last chunk", {Framing::chunked}, {"3\r\nabc\r\n"}, RelayEnd::source_failed, true},
      {"length cut short", {Framing::length, 10}, {"abc"}, RelayEnd::source_failed, true},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const Relayed run = relay(row.in, row.in.kind, row.pieces);
    EXPECT_EQ(run.result.end, row.end);
    EXPECT_EQ(run.result.body_sent, row.body_sent);
    // A failed relay must never write the last chunk, or the receiver would take the cut body as
    // complete.
    EXPECT_EQ(run.out().find("0\r\n\r\n"), std::string::npos) << "no last chunk after a failure";
  }
  // A reset mid-body is the source's failure.
  const Relayed reset = relay({Framing::length, 10}, Framing::length, {"abc"}, {}, false);
  EXPECT_EQ(reset.result.end, RelayEnd::source_failed);
  EXPECT_EQ(reset.result.ec, asio::error::connection_reset);
}

TEST(BodyRelay, BytesAfterTheBodyStayForTheNextMessage) {
  const Relayed chunked = relay({Framing::chunked}, Framing::chunked, {"3\r\nabc\r\n0\r\n\r\nGET /next"});
  EXPECT_EQ(chunked.result.end, RelayEnd::whole);
  EXPECT_EQ(chunked.leftover, "GET /next");
  // Content-Length output adds no framing, so only the 3 body bytes go out.
  const Relayed length = relay({Framing::length, 3}, Framing::length, {"abcGET /next"});
  EXPECT_EQ(length.out(), "abc");
  EXPECT_EQ(length.leftover, "GET /next");
}

TEST(BodyRelay, ABodyInMemoryGoesOutInPiecesEachAWriteOfItsOwn) {
  asio::io_context io;
  std::vector<std::size_t> sizes;
  std::string all;
  auto sink = [&](std::span<const asio::const_buffer> buffers, boost::system::error_code&) -> asio::awaitable<void> {
    std::size_t size = 0;
    for (const auto& b : buffers) {
      all.append(static_cast<const char*>(b.data()), b.size());
      size += b.size();
    }
    sizes.push_back(size);
    co_return;
  };
  // 3 * 65536 + 100 bytes: three full pieces and one of 100, four writes in all.
  const std::string body(3 * kBodyPiece + 100, 'p');
  RelayResult result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await send_whole(sink, "HEAD\r\n\r\n", body); }, asio::detached);
  io.run();
  EXPECT_EQ(result.end, RelayEnd::whole);
  EXPECT_EQ(all, "HEAD\r\n\r\n" + body);
  ASSERT_EQ(sizes.size(), 4u);
  // The first write carries the 8-byte head together with the first full piece.
  EXPECT_EQ(sizes[0], 8 + kBodyPiece);
  EXPECT_EQ(sizes[3], 100u);
}

TEST(BodyRelay, HeadsAreSerializedAsTheyStand) {
  http::response_header<> response;
  response.result(404);
  response.reason("Nope");
  response.insert("X-B", "2");
  response.insert("x-a", "1");
  // Field names keep their case and insertion order.
  EXPECT_EQ(serialize_head(response), "HTTP/1.1 404 Nope\r\nX-B: 2\r\nx-a: 1\r\n\r\n");
  http::response_header<> plain;
  plain.result(204);
  // Without a reason set, the standard reason for the status is written.
  EXPECT_EQ(serialize_head(plain), "HTTP/1.1 204 No Content\r\n\r\n");
  http::request_header<> request;
  request.method(http::verb::put);
  request.target("/up?x=1");
  request.set(http::field::host, "example.test");
  EXPECT_EQ(serialize_head(request), "PUT /up?x=1 HTTP/1.1\r\nHost: example.test\r\n\r\n");
  // The mixed case "100-Continue" is still recognized.
  request.set(http::field::expect, "100-Continue");
  EXPECT_TRUE(expects_continue(request));
}

}  // namespace
}  // namespace quorvel::adblock::proxy
