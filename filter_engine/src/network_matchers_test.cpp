// Pattern matching of one rule: the host-part check, anchors, match-case and
// wildcard / regex patterns, run through whole checks so that the parser's
// masks meet the matcher.
#include "filter_engine/network_matchers.h"

#include <gtest/gtest.h>

#include <random>

#include <re2/re2.h>
#include <span>
#include <string>
#include <vector>

#include "filter_engine/network_filter.h"
#include "query_test_support.h"

namespace filter_engine {
namespace {

using testing::engine_of;
using testing::request_of;

TEST(HostnameAnchor, Table) {
  struct Case {
    const char* rule_host;
    const char* host;
    bool wildcard_after;
    bool expected;
  };
  const Case cases[] = {
      {"example.com", "example.com", false, true},
      {"example.com", "a.example.com", false, true},
      {"example.com", "example.com.au", false, true},
      {"example.com", "x.example.com.au", false, true},
      {"example.com", "badexample.com", false, false},
      {"example.com", "example.community", false, false},
      {"example.com", "a.example.community", false, false},
      {"example.com", "other.com", false, false},
      {"example.com", "com", false, false},
      {"ab", "x.ab.ab", false, true},
      // The first occurrence lies inside a label; a later one is aligned.
      {"ad", "bad.ad.cd", false, true},
      {"tracker.com", "xtracker.com.tracker.com", false, true},
      {"tracker.com", "xtracker.com.tracker.community", false, false},
      {"example.c", "xexample.com.example.co", true, true},
      {"example.c", "example.com", false, false},
      {"example.c", "example.com", true, true},
      {"example.c", "xexample.com", true, false},
      {"example.c", "x.example.com", true, true},
      {"ads.", "ads.example.com", false, true},
      {".example.com", "a.example.com", false, true},
      {".example.com", "example.com", false, false},
      {"", "anything.example", false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_hostname_anchor(c.rule_host, c.host, c.wildcard_after), c.expected)
        << c.rule_host << " vs " << c.host << (c.wildcard_after ? " (wildcard after)" : "");
}

TEST(PatternMatch, Table) {
  struct Case {
    const char* rule;
    const char* url;
    bool expected;
  };
  const Case cases[] = {
      // Both anchors: the whole URL.
      {"|https://x.example/a|", "https://x.example/a", true},
      {"|https://x.example/a|", "https://x.example/ab", false},
      // Left anchor: a prefix.
      {"|https://x.example/a", "https://x.example/ab", true},
      {"|https://x.example/a", "http://x.example/a", false},
      // Right anchor: a suffix.
      {"/ad.js|", "https://x.example/ad.js", true},
      {"/ad.js|", "https://x.example/ad.js?x", false},
      // Substring, matched on the lower-case URL.
      {"/banner/", "https://x.example/Banner/1.png", true},
      // Host anchor with a path.
      {"||ads.example.com/img/", "https://ads.example.com/img/1.png", true},
      {"||ads.example.com/img/", "https://ads.example.com/x/img/1.png", false},
      {"||ads.example.com/img/", "https://xads.example.com/img/1.png", false},
      // Host anchor, right anchor, no pattern: the host must end with the part.
      {"||ads.example.com|", "https://a.ads.example.com/x", true},
      {"||ads.example.com|", "https://ads.example.com.evil.net/x", false},
      // A host part closed by "^" is a whole host: it must end the request host.
      {"||ads.example.com^", "https://ads.example.com:8080/x", true},
      {"||ads.example.com^", "https://ads.example.com.evil.net/x", false},
      // Every aligned occurrence of the host part is tried.
      {"||tracker.com^", "https://xtracker.com.tracker.com/", true},
      {"||tracker.com/p.gif", "https://xtracker.com.tracker.com/p.gif", true},
      {"||ab|", "https://ab.xab/", false},
      // The remainder follows the host in the URL's own host, not the first
      // place its text appears (here inside the scheme or the user name).
      {"||s/x", "https://s/x", true},
      {"||s/x", "https://s/y/x", false},
      {"||ps/x", "https://ps/x", true},
      {"||t.example/x", "https://t.example@t.example/x", true},
      // A host part with a port.
      {"||host.example:8080/path", "https://host.example:8080/path", true},
      {"||host.example:8080/path", "https://host.example:8081/path", false},
      {"||host.example:808^", "https://host.example:8080/path", false},
      {"||host.example:8080/path", "https://host.example/path", false},
      {"||host.example:8080^", "https://host.example:8080/any", true},
      {"||host.example:8080^", "https://a.host.example:8080/", true},
      {"||host.example:8080^", "https://host.example:80/", false},
      {"||host.example:8080/*/ad^", "https://host.example:8080/x/ad?y", true},
      // Substring after the host only.
      {"||x.example*ttps", "https://x.example/", false},
      {"||x.example*ttps", "https://x.example/https", true},
      // Host-anchored wildcard: the regex runs on what follows the host.
      {"||x.example/*ttps^", "https://x.example/", false},
      {"||x.example/*ttps^", "https://x.example/a/https/", true},
      {"||x.example/*ttps^", "https://x.example/a/httpsx", false},
      // Wildcards and separators on the whole URL.
      {"/ad*banner", "https://x.example/ad/top/banner.png", true},
      {"/ad*banner", "https://x.example/banner/ad", false},
      {"/ads^", "https://x.example/ads", true},
      {"/ads^", "https://x.example/ads?x", true},
      {"/ads^", "https://x.example/ads.js", false},
      {"/ads^", "https://x.example/ads-x", false},
      {"^ad^x", "https://x.example/ad/x", true},
      {"^ad^x", "https://x.example/bad/x", false},
      {"|https://*/ad^", "https://x.example/ad/", true},
      // A backslash is left to the regex: "\x2d" is a "-" there.
      {"/ad\\x2d*x", "https://x.example/ad-5/x", true},
      {"/ad\\x2d*x", "https://x.example/ad/adx", false},
      // Whole regular expressions.
      {"/ba(n|nn)er\\/x/", "https://x.example/bannerx", false},
      {"/ba(n|nn)er\\/x/", "https://x.example/banner/x", true},
      {"/\\/ad[0-9]+\\.js/", "https://x.example/AD12.js", true},
      {"/\\/Ad\\//$match-case", "https://x.example/Ad/1", true},
      {"/\\/Ad\\//$match-case", "https://x.example/ad/1", false},
      {"/a(b/", "https://x.example/a(b", false},  // does not compile: matches nothing
  };
  for (const auto& c : cases) {
    FilterEngine engine = engine_of({c.rule});
    const NetworkCheckResult r = engine.check_network_request(request_of(c.url, "", "image"));
    EXPECT_EQ(r.matched, c.expected) << c.rule << " on " << c.url;
  }
}

}  // namespace
}  // namespace filter_engine

namespace filter_engine {
namespace {

TEST(PatternMatch, WildcardShortcutAgreesWithTheRegex) {
  // check_pattern skips the regex when a pattern's literal text is missing
  // from the URL; on random patterns and URLs it must answer as the regex.
  std::mt19937 rng(11);
  const std::vector<std::string> pieces = {"ad", "ads", "/", ".", "banner", "-", "x", "?",
                                           "=",  "js",  "_", "%2f", "\\d", "\\w", "5"};
  auto text = [&](int parts) {
    std::string t;
    for (int i = 0; i < parts; ++i) t += pieces[rng() % pieces.size()];
    return t;
  };
  RegexManager regexes;
  regexes.cleanup();
  int matched = 0;
  for (int i = 0; i < 800; ++i) {
    std::vector<std::string> patterns;
    const int count = 1 + static_cast<int>(rng() % 2);
    for (int p = 0; p < count; ++p) {
      std::string pattern = text(1 + static_cast<int>(rng() % 2));
      pattern += (rng() % 2) ? "*" : "^";
      pattern += text(static_cast<int>(rng() % 3));
      patterns.push_back(pattern);
    }
    std::uint32_t mask = NetworkFilterMask::WILDCARD_PATTERN;
    if (rng() % 4 == 0) mask |= NetworkFilterMask::LEFT_ANCHOR;
    if (rng() % 4 == 0) mask |= NetworkFilterMask::RIGHT_ANCHOR;
    auto request = FilterRequest::create("https://h.example/" + text(1 + static_cast<int>(rng() % 6)), "", "image");
    ASSERT_TRUE(request);
    const PatternList list{std::span<const std::string>(patterns)};
    RegexManager reference;
    reference.cleanup();
    const bool expected = reference.matches(mask, list, 1, request->url_lower);
    EXPECT_EQ(check_pattern(mask, list, "", static_cast<std::uint64_t>(i), *request, regexes), expected)
        << patterns.front() << " on " << request->url_lower;
    matched += expected;
  }
  EXPECT_GT(matched, 40);
}

// --- byte-pair prefilter -------------------------------------------------

// Whether a URL passes a rule's required pairs, as the bucket walk tests them.
bool pairs_pass(const RequiredPairs& need, std::string_view url_lower) {
  BytePairSet url;
  url.add_pairs(url_lower);
  if (!url.contains_all(need.common)) return false;
  if (need.alternatives.empty()) return true;
  for (const auto& one : need.alternatives)
    if (url.contains_all(one)) return true;
  return false;
}

TEST(RequiredBytePairs, RegexLiteralRunsAreInEveryMatch) {
  // Each text is matched by its expression (checked with RE2 here), so the
  // pairs read from the expression must all be in the text. The rows are
  // the constructs a careless reading turns into literal text.
  struct Case {
    const char* re;
    const char* text;
    bool case_sensitive;
  };
  const Case cases[] = {
      {"ab?c", "ac", true},                       // optional character
      {"ab*c", "ac", true},
      {"xa{0,2}bc", "xbc", true},                 // counted repeat, zero times
      {"a{2}bc", "aabc", true},                   // repeat digits are not text
      {"ab{,2}c", "ab{,2}c", true},               // not a repeat: literal braces
      {"ads|track", "track", true},               // top-level alternation
      {"(?:ads|x)track", "xtrack", true},
      {"(?P<n>ab)cd", "abcd", true},
      {"(?i)ADS/x", "ads/x", true},               // flag group
      {"[]ab]cd", "]cd", true},                   // "]" first in a class
      {"[[:alpha:]]]xy", "a]xy", true},           // POSIX class inside a class
      {"[^)]x(y)z", "axyz", false},               // ")" inside a class
      {"ad\\x2dx", "ad-x", true},                 // escape standing for other text
      {"ad\\Q.*\\Ex", "ad.*x", true},
      {"ad\\d{2}x", "ad12x", true},
      {"a\\.b\\/c", "a.b/c", true},
      {"\xc3\xa9?xy", "xy", true},                // optional non-ASCII character
      {"ADSERVER", "adserver", false},            // case-insensitive, lowered text
      {"kelvin", "\xe2\x84\xaa" "elvin", false},  // K matches the Kelvin sign
      {"pass", "pa\xc5\xbfs", false},             // s matches the long s
      {"^https?://cdn\\.x/", "http://cdn.x/", true},
  };
  for (const auto& c : cases) {
    RE2::Options options;
    options.set_case_sensitive(c.case_sensitive);
    options.set_encoding(RE2::Options::EncodingUTF8);
    options.set_log_errors(false);
    const RE2 re(c.re, options);
    ASSERT_TRUE(re.ok()) << c.re;
    ASSERT_TRUE(RE2::PartialMatch(c.text, re)) << c.re << " on " << c.text;
    BytePairSet text;
    text.add_pairs(c.text);
    EXPECT_TRUE(text.contains_all(regex_literal_pairs(c.re))) << c.re << " on " << c.text;
  }
}

TEST(RequiredBytePairs, MissingTextRejects) {
  // The prefilter has to reject something to be worth its keep.
  using M = NetworkFilterMask;
  struct Case {
    std::uint32_t mask;
    std::vector<std::string> patterns;
    const char* host;
    const char* url;
    bool passes;
  };
  const Case cases[] = {
      {0, {"/banner/"}, "", "https://x.example/ads/", false},
      {0, {"/banner/"}, "", "https://x.example/BANNER/", true},
      {M::WILDCARD_PATTERN, {"/adv*/pixel^"}, "", "https://x.example/adv/track", false},
      {M::HOSTNAME_ANCHOR, {}, "tracker.example", "https://news.example/", false},
      {M::COMPLETE_REGEX, {"/^https?:\\/\\/[a-z]+\\.xyz\\//"}, "", "https://a.example/", false},
      {M::COMPLETE_REGEX, {"/(https?:\\/\\/)104\\.154\\..{100,}/", "/(https?:\\/\\/)130\\.211\\..{100,}/"}, "",
       "https://130.211.0.1/", true},
      {M::COMPLETE_REGEX, {"/(https?:\\/\\/)104\\.154\\..{100,}/", "/(https?:\\/\\/)130\\.211\\..{100,}/"}, "",
       "https://10.0.0.1/", false},
      {M::COMPLETE_REGEX, {"/ads|track/"}, "", "https://x.example/", true},  // nothing sure: passes
  };
  for (const auto& c : cases) {
    const PatternList list{std::span<const std::string>(c.patterns)};
    EXPECT_EQ(pairs_pass(required_byte_pairs(c.mask, list, c.host), c.url), c.passes)
        << (c.patterns.empty() ? std::string(c.host) : c.patterns.front()) << " on " << c.url;
  }
}

TEST(RequiredBytePairs, MatchingRuleIsNeverRejected) {
  // Random rules of every kind check_pattern reads (plain, wildcard, whole
  // regex, "||" host part, match-case, several patterns) on random URLs:
  // whenever the rule matches, its required pairs are in the URL.
  std::mt19937 rng(20261215);
  const std::vector<std::string> pieces = {"ad", "ads", "/", ".", "-", "K", "s", "Js", "x", "=", "?", "%2F", "5"};
  const std::vector<std::string> regex_pieces = {"ad", "s?", "\\d{1,2}", "(?:x|ads)", "[a-z]", ".", "\\.", "k",
                                                 "|", "js", "\\/", "{2}", "+", "*", "(?i)", "\\x2d", "[]/]", "^"};
  const std::vector<std::string> hosts = {"ads.example", "h.example", "example", "x", "ads"};
  auto text = [&](const std::vector<std::string>& from, int parts) {
    std::string t;
    for (int i = 0; i < parts; ++i) t += from[rng() % from.size()];
    return t;
  };
  using M = NetworkFilterMask;
  const std::uint32_t kinds[] = {0,
                                 M::WILDCARD_PATTERN,
                                 M::COMPLETE_REGEX,
                                 M::COMPLETE_REGEX | M::MATCH_CASE,
                                 M::HOSTNAME_ANCHOR,
                                 M::HOSTNAME_ANCHOR | M::WILDCARD_PATTERN,
                                 M::HOSTNAME_ANCHOR | M::COMPLETE_REGEX,
                                 M::MATCH_CASE};
  RegexManager regexes;
  regexes.cleanup();
  int matched = 0;
  for (int i = 0; i < 4000; ++i) {
    std::uint32_t mask = kinds[rng() % std::size(kinds)];
    if (rng() % 5 == 0) mask |= M::LEFT_ANCHOR;
    if (rng() % 5 == 0) mask |= M::RIGHT_ANCHOR;
    std::vector<std::string> patterns;
    const int count = static_cast<int>(rng() % 3);
    for (int p = 0; p < count; ++p) {
      if (mask & M::COMPLETE_REGEX)
        patterns.push_back("/" + text(regex_pieces, 1 + static_cast<int>(rng() % 3)) + "/");
      else
        patterns.push_back(text(pieces, 1 + static_cast<int>(rng() % 2)) + ((mask & M::WILDCARD_PATTERN) ? "*" : "") +
                           text(pieces, static_cast<int>(rng() % 2)));
    }
    const std::string host = (mask & M::HOSTNAME_ANCHOR) ? hosts[rng() % hosts.size()] : "";
    auto request = FilterRequest::create("https://" + hosts[rng() % hosts.size()] + "/" + text(pieces, 1 + static_cast<int>(rng() % 5)),
                                         "", "image");
    ASSERT_TRUE(request);
    const PatternList list{std::span<const std::string>(patterns)};
    if (!check_pattern(mask, list, host, static_cast<std::uint64_t>(i), *request, regexes)) continue;
    ++matched;
    EXPECT_TRUE(pairs_pass(required_byte_pairs(mask, list, host), request->url_lower))
        << "mask " << mask << " host " << host << " pattern " << (patterns.empty() ? "" : patterns.front())
        << " on " << request->url;
  }
  EXPECT_GT(matched, 400);
}

}  // namespace
}  // namespace filter_engine
