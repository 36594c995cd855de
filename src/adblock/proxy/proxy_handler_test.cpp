/*
 * Tests the per-request handler on both sides: which requests get a stub, what is counted and
 * sampled, which responses are read and rewritten, and what a rewrite holds of its budget. A
 * fixture handler is built over a small rule set, and each case calls on_request on its own copy,
 * as the server does for each request. Statistics go through tasks posted to the fixture's
 * io_context, which runs only inside counts(), so counters must be read through it. Response-side
 * cases first call on_request via for_page, because begin_response takes the page URL from the
 * request.
 */
#include "adblock/proxy/proxy_handler.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cctype>

#include "adblock/proxy/body_codec.h"
#include "util/log.h"

namespace quorvel::adblock::proxy {
namespace {

// Built with debug on and optimized. A rule list that fails to build fails the calling test
// through EXPECT_TRUE, and value() is still taken.
std::shared_ptr<filter_engine::FilterEngineHolder> engine_of(const std::vector<std::string>& lines) {
  filter_engine::FilterSet set(/*debug=*/true);
  set.add_filters(lines, {});
  auto built = filter_engine::FilterEngine::from_filter_set(std::move(set), /*optimize=*/true);
  EXPECT_TRUE(built.ok());
  return std::make_shared<filter_engine::FilterEngineHolder>(
      std::make_shared<const filter_engine::FilterEngine>(std::move(built.value())));
}

class HandlerTest : public ::testing::Test {
 protected:
  // The rules cover a plain block, an exception under ads.example/allowed/, a third-party-only
  // block of shop.example, and two cosmetic hide selectors for news.example.
  HandlerTest()
      : stats_(AdblockStats::create()),
        handler_(engine_of({
                     "||ads.example^",
                     "||track.example^",
                     "@@||ads.example/allowed/*",
                     "||shop.example^$third-party",
                     "news.example##.ad-banner",
                     "news.example###sponsor",
                 }),
                 stats_, io_.get_executor()) {}

  http::request_header<> request(std::initializer_list<std::pair<http::field, const char*>> headers = {}) {
    http::request_header<> r;
    r.method(http::verb::get);
    for (const auto& [name, value] : headers) r.insert(name, value);
    return r;
  }

  // Runs the posted statistics tasks and returns the counters.
  std::pair<std::uint64_t, std::uint64_t> counts() {
    // run() leaves the context stopped once it runs out of work, so without restart() a second
    // counts() in one test would run nothing and read stale counters.
    io_.restart();
    io_.run();
    auto view = stats_->try_read();
    return {(*view)->requests_total(), (*view)->requests_blocked()};
  }

  boost::asio::io_context io_;
  SharedAdblockStats stats_;
  AdblockProxyHandler handler_;
};

TEST_F(HandlerTest, BlockedRequestsGetTheStubOfTheirType) {
  struct Case {
    const char* url;
    std::initializer_list<std::pair<http::field, const char*>> headers;
    unsigned status;
    std::size_t body_size;
  };
  // Stub status and body size follow the request type detected from the URL and headers; every
  // case here matches a blocking rule and no exception.
  const Case cases[] = {
      {"https://ads.example/a.js", {{http::field::referer, "https://news.example/"}}, 200, 0},
      {"https://ads.example/pixel.gif", {{http::field::referer, "https://news.example/"}}, 200, 43},
      {"https://track.example/collect", {{http::field::sec_fetch_dest, "empty"}}, 204, 0},
      {"https://ads.example/frame", {{http::field::sec_fetch_dest, "document"}}, 204, 0},
      {"https://ads.example/f.woff2", {}, 204, 0},
  };
  for (const auto& c : cases) {
    // A fresh copy per URL, so request_url() is checked against this request alone.
    AdblockProxyHandler copy = handler_;
    auto reply = copy.on_request(request(c.headers), c.url);
    ASSERT_TRUE(reply) << c.url;
    EXPECT_EQ(reply->result_int(), c.status) << c.url;
    EXPECT_EQ(reply->body().size(), c.body_size) << c.url;
    EXPECT_EQ(copy.request_url(), c.url);
  }
  // Five checked and five blocked: every case went through recorder_->blocked.
  EXPECT_EQ(counts(), std::make_pair(std::uint64_t{5}, std::uint64_t{5}));
  auto view = stats_->try_read();
  const auto recent = (*view)->recent_blocked();
  // The first case's blocking rule and source as counted, with its type detected as script.
  EXPECT_EQ(recent[0].filter_rule, "||ads.example^");
  EXPECT_EQ(recent[0].source_url, "https://news.example/");
  EXPECT_EQ(recent[0].request_type, "script");
}

TEST_F(HandlerTest, AllowedRequestsAreForwardedAndCounted) {
  const char* urls[] = {
      "https://ads.example/allowed/x.js",  // excepted
      "https://news.example/app.js",
      "ads.example:443",  // CONNECT: no host for the engine, allowed and counted once
      "not a url",
  };
  // All four are allowed: an exception rule, no matching rule, a CONNECT target with no host for
  // the engine, and text from which no FilterRequest can be made (check_request returns a default
  // verdict). Each still goes through recorder_->allowed.
  for (const char* url : urls) {
    AdblockProxyHandler copy = handler_;
    EXPECT_FALSE(copy.on_request(request({{http::field::referer, "https://news.example/"}}), url)) << url;
  }
  EXPECT_EQ(counts(), std::make_pair(std::uint64_t{4}, std::uint64_t{0}));
}

TEST_F(HandlerTest, ThePageTheUserOpensIsItsOwnSource) {
  // Typed into the address bar: no referer.
  AdblockProxyHandler typed = handler_;
  // With no referer and a document type, on_request passes the URL itself as the source, so the
  // $third-party rule does not match the site.
  EXPECT_FALSE(typed.on_request(request({{http::field::sec_fetch_dest, "document"}}), "https://shop.example/"));
  AdblockProxyHandler html = handler_;
  EXPECT_FALSE(html.on_request(request({{http::field::accept, "text/html,*/*"}}), "https://www.shop.example/cart"));
  // The same host pulled in by another site is third-party.
  AdblockProxyHandler embedded = handler_;
  EXPECT_TRUE(embedded.on_request(request({{http::field::sec_fetch_dest, "script"},
                                           {http::field::referer, "https://news.example/"}}),
                                  "https://shop.example/widget.js"));
  // A sub-request without a referer stays third-party, as before.
  AdblockProxyHandler bare = handler_;
  // Only a document gets itself as the source, so a script with an empty source is judged
  // third-party and blocked.
  EXPECT_TRUE(bare.on_request(request({{http::field::sec_fetch_dest, "script"}}), "https://shop.example/w.js"));
  // The counted source stays what the browser sent.
  counts();
  auto view = stats_->try_read();
  // Statistics take the Referer as sent (here none), not the source handed to the engine.
  EXPECT_EQ((*view)->recent_blocked().back().source_url, "");
}

TEST_F(HandlerTest, UnreadableRefererCountsAsAbsent) {
  AdblockProxyHandler copy = handler_;
  // A referer carrying raw non-ASCII bytes is not readable, so the source is empty. The block
  // still happens, since this rule does not depend on the source.
  auto reply = copy.on_request(request({{http::field::referer, "https://news.example/\xC3\xA9"}}),
                               "https://ads.example/a.js");
  ASSERT_TRUE(reply);
  counts();
  auto view = stats_->try_read();
  EXPECT_EQ((*view)->recent_blocked()[0].source_url, "");
}

// Response side -----------------------------------------------------------

const std::string kPage = "<html><head><title>N</title></head><body><div class=\"ad-banner\"></div></body></html>";

http::response_header<> html_head(const char* content_type = "text/html; charset=utf-8") {
  http::response_header<> head;
  head.result(http::status::ok);
  if (content_type) head.set(http::field::content_type, content_type);
  return head;
}

AdblockProxyHandler for_page(const AdblockProxyHandler& prototype, const char* url) {
  AdblockProxyHandler copy = prototype;
  (void)copy.on_request(http::request_header<>{}, url);
  return copy;
}

TEST_F(HandlerTest, OnlyHtmlWithSomethingToInjectIsRead) {
  const auto page = for_page(handler_, "https://news.example/");
  struct Case {
    const char* content_type;
    bool rewritten;
  };
  // begin_response searches for "text/html" case-sensitively, so upper case and XHTML are not
  // rewritten. The control byte makes the header unreadable, which counts as having no content
  // type.
  const Case cases[] = {
      {"text/html; charset=utf-8", true}, {"text/html", true},   {"application/xhtml+xml", false},
      {"TEXT/HTML", false},               {nullptr, false},      {"text/html\x01", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(page.begin_response(http::verb::get, html_head(c.content_type)).has_value(), c.rewritten)
        << (c.content_type ? c.content_type : "(none)");

  // Nothing for the page: no shield either, the body is not read.
  EXPECT_FALSE(for_page(handler_, "https://other.example/").begin_response(http::verb::get, html_head()));
  // The fixture handler never saw a request, so the page URL is empty and cosmetic_resources has
  // nothing for it.
  EXPECT_FALSE(handler_.begin_response(http::verb::get, html_head()));  // no request URL
}

TEST_F(HandlerTest, ResponsesWithoutABodyToRewritePassUntouched) {
  const auto page = for_page(handler_, "https://news.example/");
  EXPECT_FALSE(page.begin_response(http::verb::head, html_head()));
  // has_body_to_rewrite turns these down before any body is read. A 404 further down is still
  // rewritten, because only statuses below 200 and 204, 206 and 304 are excluded.
  for (auto status : {http::status::no_content, http::status::partial_content, http::status::not_modified}) {
    auto head = html_head();
    head.result(status);
    EXPECT_FALSE(page.begin_response(http::verb::get, head)) << static_cast<unsigned>(status);
  }
  auto ranged = html_head();
  ranged.set(http::field::content_range, "bytes 0-99/1000");
  EXPECT_FALSE(page.begin_response(http::verb::get, ranged));
  EXPECT_TRUE(page.begin_response(http::verb::get, html_head()));
  auto not_found = html_head();
  not_found.result(http::status::not_found);
  EXPECT_TRUE(page.begin_response(http::verb::get, not_found));
}

TEST_F(HandlerTest, RewrittenPagesKeepTheirEncodingWithNewLength) {
  const auto page = for_page(handler_, "https://news.example/");
  for (const char* encoding : {"", "identity", "gzip", "GZIP", "x-gzip", "deflate", "br"}) {
    auto head = html_head();
    std::string lower = encoding;
    // The codec helpers are given the lower-case name, but the head keeps the coding as sent
    // ("GZIP" stays upper case), because finish only lowercases its own copy.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (*encoding) head.set(http::field::content_encoding, encoding);
    head.set(http::field::transfer_encoding, "chunked");
    log::ScopedCapture capture;
    const std::string body = rewrite_response(page, http::verb::get, head, *recompress_body(kPage, lower));
    auto decoded = decompress_body(body, lower);
    ASSERT_TRUE(decoded) << encoding;
    // The selectors come out in sorted order: '#' sorts before '.'.
    EXPECT_NE(decoded->find("<style id=\"quorvel-cosmetic\">\n#sponsor { display: none !important; }\n"
                            ".ad-banner { display: none !important; }\n</style>\n</head>"),
              std::string::npos)
        << *decoded;
    EXPECT_NE(decoded->find("<head>\n<script id=\"quorvel-webrtc-shield\">"), std::string::npos);
    // The length is that of the encoded body sent. Transfer-Encoding chunked is dropped, and the
    // content coding stays, or is absent for "" (operator[] then gives an empty string).
    EXPECT_EQ(head[http::field::content_length], std::to_string(body.size())) << encoding;
    EXPECT_EQ(head.find(http::field::transfer_encoding), head.end());
    EXPECT_EQ(head[http::field::content_encoding], encoding);
    EXPECT_TRUE(capture.contains("Injected cosmetic filters into HTML response url=https://news.example/ "
                                 "hide_selectors=2 style_rules=0 has_scriptlet=false"))
        << capture.lines().size();
  }
}

TEST_F(HandlerTest, BodiesItCannotReadExactlyPassThrough) {
  const auto page = for_page(handler_, "https://news.example/");
  // A zlib-wrapped stream (compress2 at level 6). The deflate case below expects it to fail
  // decoding.
  std::string zlib_format(compressBound(kPage.size()), '\0');
  uLongf size = zlib_format.size();
  compress2(reinterpret_cast<Bytef*>(zlib_format.data()), &size, reinterpret_cast<const Bytef*>(kPage.data()),
            kPage.size(), 6);
  zlib_format.resize(size);
  struct Case {
    const char* encoding;
    std::string body;
    const char* log;
  };
  // Each case must come back byte for byte with the head's length untouched, because finish
  // returns pass_on() before it edits the head. The stacked "gzip, br" fails as a single coding
  // name. In the last case 0xED is followed by 0xA0, above the 0x9F bound is_utf8 sets after 0xED.
  const Case cases[] = {
      {"zstd", "(\xb5/\xfd", "WARN quorvel_client_lib::adblock::proxy: Failed to decompress HTML body, passing through"},
      {"gzip, br", *recompress_body(kPage, "gzip"), "Failed to decompress HTML body, passing through"},
      {"deflate", zlib_format, "Failed to decompress HTML body, passing through"},
      {"", "<html><head></head>\xff</html>", "HTML body is not valid UTF-8, passing through"},
      {"gzip", *recompress_body("<head>\xed\xa0\x80</head>", "gzip"), "HTML body is not valid UTF-8, passing through"},
  };
  for (const auto& c : cases) {
    auto head = html_head();
    if (*c.encoding) head.set(http::field::content_encoding, c.encoding);
    head.set(http::field::content_length, std::to_string(c.body.size()));
    const auto before = head;
    log::ScopedCapture capture;
    EXPECT_EQ(rewrite_response(page, http::verb::get, head, c.body), c.body) << c.encoding;
    EXPECT_EQ(head[http::field::content_length], std::to_string(c.body.size()));
    EXPECT_TRUE(capture.contains(c.log)) << c.encoding;
  }
}

TEST_F(HandlerTest, SizeLimitIsInclusive) {
  const auto page = for_page(handler_, "https://news.example/");
  const std::string prefix = "<html><head></head><body>";
  // feed rejects only when needed > kMaxInjectBodyBytes, so a body of exactly the limit is fed and
  // rewritten, and comes out longer.
  std::string exact = prefix + std::string(kMaxInjectBodyBytes - prefix.size(), 'x');
  ASSERT_EQ(exact.size(), kMaxInjectBodyBytes);
  auto head = html_head();
  EXPECT_GT(rewrite_response(page, http::verb::get, head, exact).size(), exact.size());

  // One byte over: feed refuses the whole body, and take_buffered() (empty) plus the refused chunk
  // gives it back unchanged.
  std::string over = exact + "x";
  auto head2 = html_head();
  EXPECT_EQ(rewrite_response(page, http::verb::get, head2, over), over);
}

TEST_F(HandlerTest, StreamedBodyStopsBufferingPastTheLimit) {
  const auto page = for_page(handler_, "https://news.example/");
  auto rewrite = page.begin_response(http::verb::get, html_head());
  ASSERT_TRUE(rewrite);
  // Five chunks of 1 MiB reach 5,242,880 bytes, exactly kMaxInjectBodyBytes.
  const std::string chunk(1 << 20, 'a');
  int fed = 0;
  while (rewrite->feed(chunk)) ++fed;
  EXPECT_EQ(fed, 5);  // the sixth MiB is one byte too many, and stays the caller's
  EXPECT_EQ(rewrite->take_buffered().size(), 5u << 20);
  // over_limit_ stays set after take_buffered, so later chunks are refused too.
  EXPECT_FALSE(rewrite->feed("more"));
}

// What a held page counts against the budget follows from how much of it
// has come, not from how the network cut it into reads: a page beside
// others fits, or not, the same way on a fast and on a loaded machine.
TEST_F(HandlerTest, AHeldBodyCountsTheSameWhateverItsReads) {
  const auto page = for_page(handler_, "https://news.example/");
  constexpr std::size_t kBody = 200000;
  // Read sizes that grow the buffer in many small steps, a few steps, or one step, including one
  // whole read.
  const std::size_t reads[] = {1, 1000, 16384, 20000, 65536, 150000, kBody};
  for (const std::size_t read : reads) {
    auto budget = std::make_shared<RewriteBudget>(std::size_t{8} << 20);
    HtmlRewrite rewrite(cosmetic_resources(*handler_.engine(), "https://news.example/"), "https://news.example/",
                        budget);
    const std::string body(kBody, 'b');
    for (std::size_t at = 0; at < kBody; at += read)
      ASSERT_TRUE(rewrite.feed(std::string_view(body).substr(at, read))) << read;
    // Every read pattern ends at bit_ceil(200000) = 262144. Reads of 1 go through rooms of 16 KiB,
    // 32, 64, 128 and 256 KiB; a single 200000-byte read jumps straight to 262144.
    EXPECT_EQ(budget->held(), std::size_t{256} << 10) << "reads of " << read;
    // Growing counts the new buffer beside the old one, at most one and a
    // half times the final room.
    EXPECT_LE(budget->peak_held(), std::size_t{384} << 10) << "reads of " << read;
  }
}

TEST_F(HandlerTest, ABodyThatBreaksOffIsABadGateway) {
  const auto page = for_page(handler_, "https://news.example/");
  auto rewrite = page.begin_response(http::verb::get, html_head());
  ASSERT_TRUE(rewrite);
  rewrite->feed("<html><head>");
  log::ScopedCapture capture;
  // read_failed only logs and builds a 502. Nothing sent yet needs undoing, and the fed bytes stay
  // with the rewrite.
  const Reply reply = rewrite->read_failed("end of stream");
  EXPECT_EQ(reply.result_int(), 502u);
  EXPECT_TRUE(reply.body().empty());
  EXPECT_TRUE(capture.contains("Failed to read HTML response body for cosmetic injection"));
}

TEST_F(HandlerTest, CosmeticResourcesAreSortedSelectorsAndTheScriptlet) {
  auto injection = cosmetic_resources(*handler_.engine(), "https://news.example/page");
  // style_rules stays empty because the rule set has only hide selectors. An empty URL has no
  // host, so it gets nothing at all.
  EXPECT_EQ(injection.hide_selectors, (std::vector<std::string>{"#sponsor", ".ad-banner"}));
  EXPECT_TRUE(injection.style_rules.empty());
  EXPECT_TRUE(cosmetic_resources(*handler_.engine(), "").empty());
}

}  // namespace
}  // namespace quorvel::adblock::proxy

namespace quorvel::adblock::proxy {
namespace {

TEST(HandlerSampling, CheckedRequestsAreNotedForTheNextEngine) {
  boost::asio::io_context io;
  // A sample of up to 8 requests. The io_context is never run here, because note() is called
  // directly in on_request and not posted.
  auto recent = std::make_shared<RecentRequests>(8);
  AdblockProxyHandler handler(engine_of({"||ads.example^"}), AdblockStats::create(), io.get_executor(), recent);
  http::request_header<> script;
  script.method(http::verb::get);
  script.insert(http::field::referer, "https://news.example/");
  script.insert(http::field::accept, "*/*");
  AdblockProxyHandler blocked = handler;
  EXPECT_TRUE(blocked.on_request(script, "https://ads.example/a.js"));
  http::request_header<> page;
  page.method(http::verb::get);
  page.insert(http::field::accept, "text/html");
  AdblockProxyHandler allowed = handler;
  EXPECT_FALSE(allowed.on_request(page, "https://news.example/"));
  // Noted in call order, blocked and allowed alike.
  const auto noted = recent->snapshot();
  ASSERT_EQ(noted.size(), 2u);
  EXPECT_EQ(noted[0].url, "https://ads.example/a.js");
  EXPECT_EQ(noted[0].source_url, "https://news.example/");
  // A page opened directly is noted with itself as the source, as checked.
  EXPECT_EQ(noted[1].url, "https://news.example/");
  // The source noted is the one given to the engine, so a page with no referer is its own source.
  EXPECT_EQ(noted[1].source_url, "https://news.example/");
  EXPECT_EQ(noted[1].request_type, "document");
}

}  // namespace
}  // namespace quorvel::adblock::proxy
