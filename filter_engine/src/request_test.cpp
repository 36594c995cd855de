// The request model: parsing, types, party, source hashes and tokens.
#include "filter_engine/request.h"

#include <gtest/gtest.h>

#include <string>

#include "filter_engine/seahash.h"

namespace filter_engine {
namespace {

// Reference for the bounded version: hashes the whole host, then the suffix after each dot, with
// no length cap, so "a.b.c" gives hashes of "a.b.c", "b.c" and "c" in that order.
std::vector<std::uint64_t> host_suffix_hashes_unbounded(const std::string& host) {
  std::vector<std::uint64_t> out{seahash(host)};
  for (std::size_t i = 0; i < host.size(); ++i)
    if (host[i] == '.') out.push_back(seahash(host.substr(i + 1)));
  return out;
}

TEST(FilterRequest, PartyAndSourceHashes) {
  auto none = FilterRequest::create("https://cdn.example.com/a.js", "", "script");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->third_party);
  // create copies source hashes only from a source that parsed, so with an empty source they stay
  // unset and third_party keeps the value the test expects, true.
  EXPECT_FALSE(none->source_host_hashes);

  auto unparsable = FilterRequest::create("https://cdn.example.com/a.js", "not a url", "script");
  ASSERT_TRUE(unparsable);
  EXPECT_TRUE(unparsable->third_party);
  EXPECT_FALSE(unparsable->source_host_hashes);

  auto same_site = FilterRequest::create("https://cdn.example.co.uk/a.js", "https://www.example.co.uk/", "script");
  ASSERT_TRUE(same_site);
  EXPECT_FALSE(same_site->third_party);

  auto other_site = FilterRequest::create("https://cdn.example.co.uk/a.js", "https://other.co.uk/", "script");
  ASSERT_TRUE(other_site);
  EXPECT_TRUE(other_site->third_party);

  auto three = FilterRequest::create("https://x.example/", "https://a.b.c/", "image");
  ASSERT_TRUE(three && three->source_host_hashes);
  // The whole host comes first, then suffixes from left to right as each dot is met.
  EXPECT_EQ(*three->source_host_hashes, (std::vector<std::uint64_t>{seahash("a.b.c"), seahash("b.c"), seahash("c")}));
}

// Type texts are matched exactly and case-sensitively, so "Document" and "" both fall through to
// Other.
TEST(FilterRequest, TypeTexts) {
  const std::pair<const char*, RequestType> cases[] = {
      {"document", RequestType::Document},     {"main_frame", RequestType::Document},
      {"Document", RequestType::Other},        {"", RequestType::Other},
      {"xhr", RequestType::Xmlhttprequest},    {"xmlhttprequest", RequestType::Xmlhttprequest},
      {"beacon", RequestType::Ping},           {"ping", RequestType::Ping},
      {"sub_frame", RequestType::Subdocument}, {"imageset", RequestType::Image},
      {"object_subrequest", RequestType::Object}, {"csp_report", RequestType::CspReport},
      {"websocket", RequestType::Websocket},   {"font", RequestType::Font},
  };
  for (const auto& [text, type] : cases) {
    auto r = FilterRequest::create("https://example.com/", "", text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->request_type, type) << text;
  }
}

TEST(FilterRequest, SchemeFlags) {
  struct Case {
    const char* url;
    bool http, https, supported;
    RequestType type;
  };
  // A ws or wss scheme forces the Websocket type whatever text is passed; ftp parses but is not
  // supported and keeps the given type.
  const Case cases[] = {
      {"http://example.com/", true, false, true, RequestType::Image},
      {"https://example.com/", false, true, true, RequestType::Image},
      {"wss://example.com/socket", false, false, true, RequestType::Websocket},
      {"ws://example.com/socket", false, false, true, RequestType::Websocket},
      {"ftp://example.com/file", false, false, false, RequestType::Image},
  };
  for (const auto& c : cases) {
    auto r = FilterRequest::create(c.url, "", "image");
    ASSERT_TRUE(r) << c.url;
    EXPECT_EQ(r->is_http, c.http) << c.url;
    EXPECT_EQ(r->is_https, c.https) << c.url;
    EXPECT_EQ(r->is_supported, c.supported) << c.url;
    EXPECT_EQ(r->request_type, c.type) << c.url;
  }
}

TEST(FilterRequest, UnusableUrlsFail) {
  for (const char* url : {"", "not a url", "example.com:443", "data:text/plain,hi", "https://", "https://.../"})
    EXPECT_FALSE(FilterRequest::create(url, "", "other")) << url;
}

TEST(FilterRequest, TextsKeepPathCaseAndCallerText) {
  auto r = FilterRequest::create("HTTPS://Example.COM/Path/A.JS?Q=1", "", "script");
  ASSERT_TRUE(r);
  // url has only scheme and host lower-cased, url_lower lower-cases all of it, and raw_url keeps
  // the caller's text byte for byte.
  EXPECT_EQ(r->url, "https://example.com/Path/A.JS?Q=1");
  EXPECT_EQ(r->url_lower, "https://example.com/path/a.js?q=1");
  EXPECT_EQ(r->hostname, "example.com");
  EXPECT_EQ(r->raw_url, "HTTPS://Example.COM/Path/A.JS?Q=1");
}

TEST(FilterRequest, TokensEndWithOneZero) {
  auto r = FilterRequest::create("https://example.com/ads/banner.png", "", "image");
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->tokens.empty());
  EXPECT_EQ(r->tokens.back(), 0u);
  // create appends the single 0 key after tokenizing, so it is always last and occurs once.
  EXPECT_EQ(std::count(r->tokens.begin(), r->tokens.end(), 0u), 1);
  EXPECT_NE(std::find(r->tokens.begin(), r->tokens.end(), seahash("banner")), r->tokens.end());

  std::string long_url = "https://example.com/";
  for (int i = 0; i < 400; ++i) long_url += "t" + std::to_string(i) + "/";
  auto many = FilterRequest::create(long_url, "", "image");
  ASSERT_TRUE(many);
  // Every token counts (https, example, com, t0..t399), then the 0 key.
  EXPECT_EQ(many->tokens.size(), 404u);
  // Indexes 0 to 2 are https, example and com, so t0 to t399 fill 3 to 402; no token repeats, so
  // none is dropped even past 256.
  EXPECT_EQ(many->tokens[402], seahash("t399"));
  EXPECT_EQ(many->tokens.back(), 0u);

  // Past the first 256, a repeated token is listed once.
  std::string repeated = "https://example.com/";
  for (int i = 0; i < 1000; ++i) repeated += "t" + std::to_string(i % 300) + "/";
  auto padded = FilterRequest::create(repeated, "", "image");
  ASSERT_TRUE(padded);
  // The first 256 tokens (https, example, com, t0..t252) are kept as is; after that only
  // t253..t299 are new, giving 3 + 253 + 47 = 303 tokens plus the 0 key.
  EXPECT_EQ(padded->tokens.size(), 3u + 300u + 1u);
}

TEST(FilterRequest, OverlongSourceHostHashesOnlyDomainLengthSuffixes) {
  // A hostile source of 20,000 labels: the whole host, then only the
  // suffixes that can still be domain names (at most 253 bytes).
  std::string host;
  for (int i = 0; i < 20000; ++i) host += "a.";
  host += "example.com";
  auto r = FilterRequest::create("https://x.example/", "https://" + host + "/", "script");
  ASSERT_TRUE(r && r->source_host_hashes);
  const auto& hashes = *r->source_host_hashes;
  // The host is 40,011 bytes, so suffixes start at size − 254; that window holds 122 dots of the
  // "a." run, the first yielding the 253-byte suffix and the last "example.com", then the dot
  // inside it yields "com".
  ASSERT_EQ(hashes.size(), 1u + 121u + 2u);  // host, 121 "a." suffixes, example.com, com
  EXPECT_EQ(hashes.front(), seahash(host));
  EXPECT_EQ(hashes[1], seahash(host.substr(host.size() - 253)));
  EXPECT_EQ(hashes[hashes.size() - 2], seahash("example.com"));
  EXPECT_EQ(hashes.back(), seahash("com"));

  // At the limit nothing is left out: the 253-byte suffix of a 255-byte
  // host is still hashed.
  std::string edge(241, 'b');
  edge = "c." + edge + ".example.com";
  ASSERT_EQ(edge.size(), 255u);
  auto at_limit = FilterRequest::create("https://x.example/", "https://" + edge + "/", "script");
  ASSERT_TRUE(at_limit && at_limit->source_host_hashes);
  EXPECT_EQ(*at_limit->source_host_hashes, host_suffix_hashes_unbounded(edge));
}

TEST(FilterRequest, TrailingDotOfHostIsDropped) {
  // The trailing dot is cut from the URL text itself, so tokens and hashes match the plain form,
  // while raw_url keeps the dot.
  auto dotted = FilterRequest::create("https://tracker.example./x", "https://news.example.com./", "script");
  auto plain = FilterRequest::create("https://tracker.example/x", "https://news.example.com/", "script");
  ASSERT_TRUE(dotted && plain);
  EXPECT_EQ(dotted->url, plain->url);
  EXPECT_EQ(dotted->hostname, "tracker.example");
  EXPECT_EQ(dotted->domain(), plain->domain());
  EXPECT_EQ(dotted->source_host_hashes, plain->source_host_hashes);
  EXPECT_EQ(dotted->tokens, plain->tokens);
  EXPECT_EQ(dotted->third_party, plain->third_party);
  EXPECT_EQ(dotted->raw_url, "https://tracker.example./x");

  // Same party only because the registrable domain is looked up again after the dot is stripped.
  auto same_site = FilterRequest::create("https://cdn.example.com./a", "https://www.example.com/", "script");
  ASSERT_TRUE(same_site);
  EXPECT_FALSE(same_site->third_party);
}

// URLs of up to 15 bytes live in the string's inline buffer; the scheme
// flags must come from the request's own text, not from a moved-from local
// (ASan with detect_stack_use_after_return catches the latter).
TEST(FilterRequest, SchemeFlagsOfShortUrls) {
  const struct {
    const char* url;
    bool http, https, supported;
  } cases[] = {
      {"https://a.co/", false, true, true},   {"http://a.co/", true, false, true},
      {"ws://a.co/", false, false, true},     {"wss://a.co/x", false, false, true},
      {"ftp://a.co/", false, false, false},   {"https://example.com/long/enough/to/leave/the/inline/buffer", false, true, true},
  };
  for (const auto& c : cases) {
    // create reads the scheme through parsed->scheme(), an offset into the parsed struct's own
    // string, before that string is moved into r.url.
    auto r = FilterRequest::create(c.url, "", "other");
    ASSERT_TRUE(r) << c.url;
    EXPECT_EQ(r->is_http, c.http) << c.url;
    EXPECT_EQ(r->is_https, c.https) << c.url;
    EXPECT_EQ(r->is_supported, c.supported) << c.url;
  }
}

}  // namespace
}  // namespace filter_engine
