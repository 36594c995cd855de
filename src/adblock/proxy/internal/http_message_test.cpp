/*
 * Table-driven GoogleTest cases exercise each helper through its public declarations. They cover
 * absolute and CONNECT targets, including IPv6, userinfo and bad ports. They also cover hop-by-hop
 * removal with and without an upgrade, the resend rule, the chunked-versus-length rewrite,
 * head_end's boundary and the keep-alive wording per client version. Table rows run under
 * SCOPED_TRACE so that a failure names its input.
 */
#include "adblock/proxy/internal/http_message.h"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/string_body.hpp>

namespace quorvel::adblock::proxy {
namespace {

// Each row pairs a URL with its expected split, or nullopt where parsing must fail: an unclosed
// bracket, junk after ']', an empty or non-numeric port, an empty host, an origin-form target and
// an ftp scheme.
TEST(HttpMessage, AbsoluteTargetsSplitIntoWhereAndWhat) {
  struct Row {
    std::string_view url;
    std::optional<Target> want;
  };
  const Row rows[] = {
      {"http://example.com/a?b", Target{false, "example.com", "80", "/a?b"}},
      {"HTTPS://example.com", Target{true, "example.com", "443", "/"}},
      {"http://example.com:8080?q#frag", Target{false, "example.com", "8080", "/?q"}},
      {"http://user:pw@example.com/x#f", Target{false, "example.com", "80", "/x"}},
      {"http://[::1]:81/v6", Target{false, "::1", "81", "/v6"}},
      {"https://[::1]/", Target{true, "::1", "443", "/"}},
      {"http://[::1/", std::nullopt},
      {"http://[::1]x/", std::nullopt},
      {"http://example.com:/", std::nullopt},
      {"http://example.com:8o/", std::nullopt},
      {"http:///path", std::nullopt},
      {"/origin-form", std::nullopt},
      {"ftp://example.com/", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    const auto got = parse_absolute(row.url);
    // Presence is asserted first, so rows that rightly fail skip the field checks and an empty
    // want is never dereferenced.
    ASSERT_EQ(got.has_value(), row.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->tls, row.want->tls);
    EXPECT_EQ(got->host, row.want->host);
    EXPECT_EQ(got->port, row.want->port);
    EXPECT_EQ(got->origin_form, row.want->origin_form);
  }
}

// "[::1]" fails because a bracketed authority needs "]:port", and ":443" fails on its empty host.
TEST(HttpMessage, ConnectAuthoritiesNeedAHostAndANumericPort) {
  using Pair = std::pair<std::string, std::string>;
  const std::pair<std::string_view, std::optional<Pair>> rows[] = {
      {"example.com:443", Pair{"example.com", "443"}},
      {"[2001:db8::1]:8443", Pair{"2001:db8::1", "8443"}},
      {"example.com", std::nullopt},
      {":443", std::nullopt},
      {"example.com:", std::nullopt},
      {"example.com:44x", std::nullopt},
      {"[::1]", std::nullopt},
  };
  for (const auto& [text, want] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_authority(text), want);
  }
}

TEST(HttpMessage, HopByHopFieldsGoButFramingAndUpgradeAsAskedStay) {
  // Connection lists close, X-Drop, transfer-encoding and Upgrade with uneven spacing around
  // commas, beside every fixed hop-by-hop field and both framing fields.
  http::request<http::string_body> request{http::verb::get, "/", 11};
  request.set(http::field::connection, "close, X-Drop ,transfer-encoding, Upgrade");
  request.set("X-Drop", "1");
  request.set("X-Keep", "1");
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::keep_alive, "timeout=5");
  request.set(http::field::proxy_connection, "keep-alive");
  request.set(http::field::proxy_authorization, "Basic x");
  request.set(http::field::te, "trailers");
  request.set(http::field::transfer_encoding, "chunked");
  request.set(http::field::content_length, "3");

  // A copy is stripped with keep_upgrade true, so the original still holds every field for the
  // second pass.
  auto upgrading = request;
  strip_hop_by_hop(upgrading.base(), true);
  EXPECT_TRUE(upgrading.count(http::field::upgrade));
  EXPECT_TRUE(upgrading.count(http::field::connection));

  // Without the upgrade, all six fixed fields and the listed X-Drop must go, while the unlisted
  // X-Keep stays.
  strip_hop_by_hop(request.base(), false);
  for (const auto field : {http::field::connection, http::field::upgrade, http::field::keep_alive,
                           http::field::proxy_connection, http::field::proxy_authorization, http::field::te})
    EXPECT_FALSE(request.count(field)) << http::to_string(field);
  EXPECT_FALSE(request.count("X-Drop"));
  EXPECT_TRUE(request.count("X-Keep"));
  // Connection may not take a message's framing away.
  EXPECT_TRUE(request.count(http::field::transfer_encoding));
  EXPECT_TRUE(request.count(http::field::content_length));
}

// PUT is idempotent yet refused once it has a body, and POST and PATCH are refused even without
// one.
TEST(HttpMessage, OnlyRequestsThatChangeNothingWhenRepeatedMayGoAgain) {
  EXPECT_TRUE(may_send_again(http::verb::get, false));
  EXPECT_TRUE(may_send_again(http::verb::delete_, false));
  EXPECT_FALSE(may_send_again(http::verb::put, true));
  EXPECT_FALSE(may_send_again(http::verb::post, false));
  EXPECT_FALSE(may_send_again(http::verb::patch, false));
}

TEST(HttpMessage, ALengthBesideAChunkedCodingIsDroppedFromAnAnswersHead) {
  // Each pair is an input head and the expected output; the second row checks that both the coding
  // and the field name match case-insensitively.
  const std::pair<std::string, std::string> rows[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\nX: 1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX: 1\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\ncontent-length: 5\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"},
      // chunked not last: the close ends the body, and the head stays as it
      // came (the parser refuses the pair).
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\nContent-Length: 5\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\nContent-Length: 5\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"},
  };
  for (const auto& [head, want] : rows) {
    SCOPED_TRACE(head);
    EXPECT_EQ(drop_length_beside_chunked(head), want);
  }
  // 25 is just past the "\r\n\r\n" after "A: 1"; a head still missing its empty line gives npos.
  EXPECT_EQ(head_end("HTTP/1.1 200 OK\r\nA: 1\r\n\r\nbody"), 25u);
  EXPECT_EQ(head_end("HTTP/1.1 200 OK\r\nA: 1\r\n"), std::string_view::npos);
}

TEST(HttpMessage, KeepAliveIsSaidInTheClientsWords) {
  struct Row {
    bool keep;
    unsigned version;
    const char* want;  // the Connection field, "" for none
  };
  // A kept HTTP/1.1 connection expects no Connection field at all, which reads back as an empty
  // string.
  for (const Row row : {Row{true, 11, ""}, Row{false, 11, "close"}, Row{true, 10, "keep-alive"}, Row{false, 10, "close"}}) {
    http::response_header<> head;
    say_keep_alive(head, row.keep, row.version);
    EXPECT_EQ(std::string(head[http::field::connection]), row.want) << row.keep << " " << row.version;
  }
}

}  // namespace
}  // namespace quorvel::adblock::proxy
