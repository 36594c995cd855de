/*
 * Table-driven checks of detect_request_type and target_path, followed by checks of each stub
 * reply's status, ordered header list and body. Each row builds a fresh http::fields and inserts a
 * header only when its column is non-null, so nullptr means absent while "" means present but
 * empty. A failure prints the row's inputs so the failing case can be traced.
 */
#include "adblock/proxy/request_type.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "adblock/proxy/stub_response.h"

namespace quorvel::adblock::proxy {
namespace {

// One row holds the two header values to insert, the target passed in, and the type string
// expected back.
struct TypeCase {
  const char* fetch_dest;  // nullptr: header absent
  const char* accept;
  const char* target;
  const char* expected;
};

TEST(DetectRequestType, Table) {
  // Rows with both headers show precedence: "style" with a text/html Accept and a .js path still
  // gives "stylesheet", and an empty fetch destination returns "" although Accept says text/html.
  const TypeCase cases[] = {
      // The fetch destination decides whenever it is readable.
      {"document", nullptr, "https://a.example/", "document"},
      {"iframe", nullptr, "https://a.example/", "subdocument"},
      {"script", nullptr, "https://a.example/", "script"},
      {"style", "text/html,*/*", "https://a.example/x.js", "stylesheet"},
      {"image", nullptr, "https://a.example/", "image"},
      {"font", nullptr, "https://a.example/", "font"},
      {"video", nullptr, "https://a.example/", "media"},
      {"audio", nullptr, "https://a.example/", "media"},
      {"empty", nullptr, "https://a.example/", "xmlhttprequest"},
      {"fetch", nullptr, "https://a.example/", "xmlhttprequest"},
      {"worker", nullptr, "https://a.example/w.js", "other"},
      {"sharedworker", nullptr, "https://a.example/", "other"},
      {"serviceworker", nullptr, "https://a.example/", "other"},
      {"Script", nullptr, "https://a.example/", "Script"},
      {"", "text/html", "https://a.example/", ""},
      {"object", nullptr, "https://a.example/", "object"},
      {"scr\x01ipt", "text/css", "https://a.example/", "stylesheet"},  // unreadable: Accept decides
      {"scr\xC3\xA9", nullptr, "https://a.example/a.png", "image"},
      {"scr\tipt", nullptr, "https://a.example/", "scr\tipt"},  // a tab is readable
      // Accept, searched in order.
      {nullptr, "text/html,application/xhtml+xml,*/*;q=0.8", "https://a.example/x.js", "document"},
      {nullptr, "text/css,*/*;q=0.1", "https://a.example/", "stylesheet"},
      {nullptr, "image/avif,image/webp,*/*", "https://a.example/", "image"},
      {nullptr, "application/javascript", "https://a.example/", "script"},
      {nullptr, "text/javascript", "https://a.example/", "script"},
      {nullptr, "font/woff2", "https://a.example/", "font"},
      {nullptr, "application/font-woff", "https://a.example/", "font"},
      {nullptr, "application/json, text/plain", "https://a.example/", "xmlhttprequest"},
      {nullptr, "text/xml", "https://a.example/", "xmlhttprequest"},
      {nullptr, "TEXT/HTML", "https://a.example/", "other"},  // case-sensitive
      // The path's extension.
      {nullptr, "*/*", "https://a.example/app/main.JS?v=3", "script"},
      {nullptr, nullptr, "https://a.example/m.mjs", "script"},
      {nullptr, nullptr, "https://a.example/img/logo.PNG", "image"},
      {nullptr, nullptr, "https://a.example/download", "other"},
      {nullptr, nullptr, "https://a.example/docs/1.5/guide", "other"},
      {nullptr, nullptr, "https://a.example/f.woff2", "font"},
      {nullptr, nullptr, "https://a.example/v.webm", "media"},
      {nullptr, nullptr, "https://a.example/index.htm", "document"},
      {nullptr, nullptr, "https://a.example/feed.xml", "xmlhttprequest"},
      {nullptr, nullptr, "https://a.example/s.css?x=a.js", "stylesheet"},  // the query does not count
      {nullptr, nullptr, "https://a.example", "other"},
      {nullptr, nullptr, "https://a.example?q=a.js", "other"},
      {nullptr, nullptr, "a.example:443", "other"},  // CONNECT
      {nullptr, nullptr, "/local/x.gif", "image"},
  };
  for (const auto& c : cases) {
    http::fields fields;
    if (c.fetch_dest) fields.insert(http::field::sec_fetch_dest, c.fetch_dest);
    if (c.accept) fields.insert(http::field::accept, c.accept);
    EXPECT_EQ(detect_request_type(fields, c.target), c.expected)
        << "dest=" << (c.fetch_dest ? c.fetch_dest : "-") << " accept=" << (c.accept ? c.accept : "-") << " "
        << c.target;
  }
}

// The first value holds 0x7F and is unreadable; because only the first value counts, the readable
// "script" after it is ignored and Accept decides, giving "stylesheet".
TEST(DetectRequestType, OnlyTheFirstValueOfARepeatedHeaderCounts) {
  http::fields fields;
  fields.insert(http::field::sec_fetch_dest, "bad\x7F");
  fields.insert(http::field::sec_fetch_dest, "script");
  fields.insert(http::field::accept, "text/css");
  EXPECT_EQ(detect_request_type(fields, "https://a.example/"), "stylesheet");
}

// Covers an absolute URL with query and fragment, a bare host after a scheme, a query straight
// after the host, userinfo with a port, a CONNECT authority (empty, not "/"), and origin form.
TEST(TargetPath, Forms) {
  EXPECT_EQ(target_path("https://a.example/p/q.js?x#f"), "/p/q.js");
  EXPECT_EQ(target_path("https://a.example"), "/");
  EXPECT_EQ(target_path("https://a.example?x.js"), "/");
  EXPECT_EQ(target_path("https://user@a.example:8443/x.css"), "/x.css");
  EXPECT_EQ(target_path("a.example:443"), "");
  EXPECT_EQ(target_path("/x?y"), "/x");
}

// Headers are compared in iteration order, so the table also pins their insertion order; the
// wrong-case "Script" and "" fall to the 204 reply with only Cache-Control.
TEST(BlockedStubResponse, Table) {
  struct Case {
    const char* type;
    unsigned status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  const Case cases[] = {
      {"script", 200, {{"Content-Type", "application/javascript"}, {"Content-Length", "0"}, {"Cache-Control", "no-cache"}}, ""},
      {"stylesheet", 200, {{"Content-Type", "text/css"}, {"Content-Length", "0"}, {"Cache-Control", "no-cache"}}, ""},
      {"image", 200, {{"Content-Type", "image/gif"}, {"Content-Length", "43"}, {"Cache-Control", "no-cache"}},
       std::string(kTransparentGif)},
      {"document", 204, {{"Cache-Control", "no-cache"}}, ""},
      {"font", 204, {{"Cache-Control", "no-cache"}}, ""},
      {"Script", 204, {{"Cache-Control", "no-cache"}}, ""},
      {"", 204, {{"Cache-Control", "no-cache"}}, ""},
  };
  for (const auto& c : cases) {
    const Reply reply = blocked_stub_response(c.type);
    EXPECT_EQ(reply.result_int(), c.status) << c.type;
    std::vector<std::pair<std::string, std::string>> headers;
    // Copies each field into std::string pairs so the whole list compares in one EXPECT_EQ.
    for (const auto& field : reply) headers.emplace_back(field.name_string(), field.value());
    EXPECT_EQ(headers, c.headers) << c.type;
    EXPECT_EQ(reply.body(), c.body) << c.type;
  }
}

// Renders each byte as two uppercase hex digits and compares the text whole; the size check
// separately pins the 43 bytes that the image reply's Content-Length advertises.
TEST(BlockedStubResponse, TheImageIsAOnePixelGif) {
  const std::string hex = [] {
    std::string out;
    for (unsigned char c : kTransparentGif) out += fmt::format("{:02X}", c);
    return out;
  }();
  EXPECT_EQ(hex, "474946383961010001008000" "00FFFFFF00000021F9040100" "0000002C0000000001000100" "0002024401003B");
  EXPECT_EQ(kTransparentGif.size(), 43u);
}

// Only the status and the empty body are checked here, not the Content-Length it sets.
TEST(BadGatewayResponse, EmptyBody) {
  const Reply reply = bad_gateway_response();
  EXPECT_EQ(reply.result_int(), 502u);
  EXPECT_TRUE(reply.body().empty());
}

}  // namespace
}  // namespace quorvel::adblock::proxy
