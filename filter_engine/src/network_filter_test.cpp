/*
 * Tests NetworkFilter::parse, the two fingerprints and the index tokens against fixed rule lines.
 * The table tests parse each line, then compare one of these with expected values built from
 * seahash of plain words: the mask, hostname and pattern, the rejection reason, the domain hash
 * lists or the token hashes. The last test loads the fixture lists into a FilterSet and embeds
 * each plain pattern in a URL. It then checks that every index token of the rule is also a token
 * of that URL, so no rule is filed under a key its matching requests lack.
 */
#include "filter_engine/network_filter.h"

#include <gtest/gtest.h>

#include "fixture_lists_test_support.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "filter_engine/filter_set.h"
#include "filter_engine/seahash.h"

namespace filter_engine {
namespace {

using M = NetworkFilterMask;
using R = NetworkRuleRejection;

// Parses in debug mode, so raw_line is kept. A rejected line fails the test with its reason named
// and yields a default NetworkFilter, which lets the table loops go on to the other cases.
NetworkFilter parse_ok(std::string_view line) {
  auto r = NetworkFilter::parse(line, true);
  EXPECT_TRUE(r) << line << " rejected: " << (r ? "" : rejection_name(r.reason()));
  return r ? r.value() : NetworkFilter{};
}

// Hashes in the order given; callers comparing against the sorted domain lists with more than one
// entry sort the result first.
std::vector<std::uint64_t> hashes(std::initializer_list<std::string_view> words) {
  std::vector<std::uint64_t> out;
  for (auto w : words) out.push_back(seahash(w));
  return out;
}

// A null hostname means the rule must have none, and a null pattern means the FilterPattern must
// be empty.
struct MaskCase {
  const char* line;
  std::uint32_t mask;
  const char* hostname;  // nullptr: none
  const char* pattern;   // nullptr: Empty
};

TEST(NetworkFilterParse, MasksHostsAndPatterns) {
  // Worked through parse, "||ex.*.com^" has its host cut at the "*" to "ex.", and the rest
  // "*.com^" loses its leading "*" and the left anchor, leaving ".com^". In "||example.com/path*"
  // the host ends at the first "/", the path is left-anchored, and its trailing "*" is dropped,
  // which clears the wildcard flag.
  const std::vector<MaskCase> cases = {
      {"||example.com^", 0x20331fff, "example.com", nullptr},
      {"||example.com|", 0x331fff, "example.com", nullptr},
      {"||example.com", 0x231fff, "example.com", nullptr},
      // Path ending in "*": the "*" goes, and with it the wildcard flag.
      {"||example.com/path*", 0x2b1fff, "example.com", "/path"},
      // Host cut at "*": host "ex.", pattern after the "*", not left-anchored.
      {"||ex.*.com^", 0x10271fff, "ex.", ".com^"},
      {"||WWW.Example.COM^", 0x20331fff, "www.example.com", nullptr},  // "www." removal is case-sensitive
      {"||www.www.example.com^", 0x20331fff, "example.com", nullptr},
      {"||b\xC3\xBC" "cher.de^", 0x20331fff, "xn--bcher-kva.de", nullptr},
      {"$script,third-party", M::SCHEME_HTTP | M::SCHEME_HTTPS | M::THIRD_PARTY | M::TYPE_SCRIPT, nullptr, nullptr},
      {"$~script", (M::DEFAULT | M::BASIC_TYPES) & ~M::TYPE_SCRIPT, nullptr, nullptr},
      {"$~third-party", (M::DEFAULT | M::BASIC_TYPES) & ~M::THIRD_PARTY, nullptr, nullptr},
      {"$removeparam=utm_source", M::DEFAULT | M::REMOVEPARAM | 0x20000280, nullptr, nullptr},
      {"$removeparam=utm_source,script", M::DEFAULT | M::REMOVEPARAM | M::TYPE_SCRIPT, nullptr, nullptr},
      {"$csp=script-src 'self'", M::DEFAULT | M::CSP | M::REQUEST_TYPES, nullptr, nullptr},
      {"|http://$image", M::SCHEME_HTTP | M::THIRD_PARTY | M::FIRST_PARTY | M::TYPE_IMAGE, nullptr, nullptr},
      {"|http*://$image", M::DEFAULT | M::TYPE_IMAGE, nullptr, nullptr},
      {"|ws://$image", M::THIRD_PARTY | M::FIRST_PARTY | M::TYPE_WEBSOCKET | M::TYPE_IMAGE, nullptr, nullptr},
      {"|https://Example.com/Ads", M::DEFAULT | M::BASIC_TYPES | M::LEFT_ANCHOR, nullptr, "https://example.com/ads"},
      {"*/ads/*$image", M::DEFAULT | M::TYPE_IMAGE, nullptr, "/ads/"},
      {"|*ads", M::DEFAULT | M::BASIC_TYPES, nullptr, "ads"},  // a leading "*" drops the left anchor
      {"ad^banner", M::DEFAULT | M::BASIC_TYPES | M::WILDCARD_PATTERN, nullptr, "ad^banner"},
      {"a$b$script", M::DEFAULT | M::TYPE_SCRIPT | M::WILDCARD_PATTERN * 0, nullptr, "a$b"},
      {"@@||example.com^$generichide",
       M::DEFAULT | M::EXCEPTION | M::GENERIC_HIDE | M::REQUEST_TYPES | M::HOSTNAME_ANCHOR | M::RIGHT_ANCHOR,
       "example.com", nullptr},
      {"||example.com^$redirect=noop.js",
       M::DEFAULT | M::REDIRECT | M::ALSO_BLOCK_REDIRECT | M::REQUEST_TYPES | M::HOSTNAME_ANCHOR | M::RIGHT_ANCHOR,
       "example.com", nullptr},
      {"||example.com^$redirect-rule=noop.js,important,badfilter",
       M::DEFAULT | M::REDIRECT | M::IMPORTANT | M::BAD_FILTER | M::REQUEST_TYPES | M::HOSTNAME_ANCHOR |
           M::RIGHT_ANCHOR,
       "example.com", nullptr},
  };
  // Hostname presence is checked apart from its text, so a host where none is expected fails even
  // though the text comparison is skipped.
  for (const auto& c : cases) {
    const NetworkFilter f = parse_ok(c.line);
    EXPECT_EQ(f.mask, c.mask) << c.line << " got " << network_filter_mask_text(f.mask);
    EXPECT_EQ(f.hostname.has_value(), c.hostname != nullptr) << c.line;
    if (c.hostname && f.hostname) {
      EXPECT_EQ(*f.hostname, c.hostname) << c.line;
    }
    if (c.pattern) {
      EXPECT_EQ(f.pattern, FilterPattern::single(c.pattern)) << c.line;
    } else {
      EXPECT_TRUE(f.pattern.is_empty()) << c.line;
    }
  }
}

TEST(NetworkFilterParse, Rejections) {
  // The order of checks in parse decides the reason when a line breaks several rules. CspWithTypes
  // and SeveralValueOptions are judged over the whole option list before any option is applied.
  // MatchesEverything needs no hostname, no option list and both schemes still set.
  const std::vector<std::pair<const char*, R>> cases = {
      {"||example.com^$generichide", R::GenerichideWithoutException},
      {"@@||example.com^$removeparam=x", R::RemoveparamException},
      {"$removeparam=a.b", R::BadRemoveparamValue},
      {"||x.com^$csp=a,script", R::CspWithTypes},
      {"||x.com^$csp=a,~document", R::NegatedDocument},  // the split's check comes first
      {"||x.com^$csp=a,redirect=b", R::SeveralValueOptions},
      {"||x.com^$redirect=a,redirect=b", R::SeveralValueOptions},
      {"ads$match-case", R::MatchCaseWithoutRegex},
      {"x$domain=/re/", R::EmptyDomainList},
      {"x$script,", R::UnknownOption},
      {"x$", R::UnknownOption},
      {"x$Script", R::UnknownOption},
      {"||\xCC\x81" "a.com^", R::HostWithoutAsciiForm},  // a label may not start with a combining mark
      // Nothing narrows these: they would hit every request.
      {"||", R::MatchesEverything},
      {"@@", R::MatchesEverything},
      {"*", R::MatchesEverything},
      {"||*", R::MatchesEverything},
      {"@@||^", R::MatchesEverything},
      {"//", R::MatchesEverything},
      {"@@//", R::MatchesEverything},
      {"|h", R::MatchesEverything},
      {"@@|ht", R::MatchesEverything},
      {"|http", R::MatchesEverything},
      {"|http*", R::MatchesEverything},
      // Separators, wildcards and "://" alone narrow nothing either.
      {"@@^", R::MatchesEverything},
      {"^", R::MatchesEverything},
      {"*^", R::MatchesEverything},
      {"@@*^", R::MatchesEverything},
      {"||*^", R::MatchesEverything},
      {"@@||*^", R::MatchesEverything},
      {"://", R::MatchesEverything},
      {"@@://", R::MatchesEverything},
      {"*://*^", R::MatchesEverything},
      {"^*^|", R::MatchesEverything},
      // Regexes that need more than the per-expression memory budget.
      {"/\\p{L}{1000}x/", R::RegexOverBudget},
      {"@@/[\\p{L}\\p{N}]{900}/$script", R::RegexOverBudget},
  };
  // ASSERT stops the test if a line is accepted, before reason() would be read from a parse that
  // holds a filter.
  for (const auto& [line, reason] : cases) {
    auto r = NetworkFilter::parse(line, false);
    ASSERT_FALSE(r) << line;
    EXPECT_EQ(r.reason(), reason) << line << " got " << rejection_name(r.reason());
  }
  // With options, or limited to a scheme, an empty pattern is a real rule.
  EXPECT_TRUE(NetworkFilter::parse("*$image", false));
  // Each of these escapes one condition of the MatchesEverything check. "$third-party" has an
  // option list, "|h|" is right-anchored, "|hx" is not a prefix of "http", and "/a/" is a
  // non-empty regular expression.
  EXPECT_TRUE(NetworkFilter::parse("$third-party", false));
  EXPECT_TRUE(NetworkFilter::parse("//$script", false));
  EXPECT_TRUE(NetworkFilter::parse("|h$image", false));
  EXPECT_TRUE(NetworkFilter::parse("|h|", false));        // the whole URL "h"
  EXPECT_TRUE(NetworkFilter::parse("|https:", false));    // https only, as "|https://"
  EXPECT_TRUE(NetworkFilter::parse("|hx", false));
  EXPECT_TRUE(NetworkFilter::parse("/a/", false));
  EXPECT_TRUE(NetworkFilter::parse("@@^$script", false));
  EXPECT_TRUE(NetworkFilter::parse("^ad^", false));
  EXPECT_TRUE(NetworkFilter::parse("://ads.", false));
  EXPECT_TRUE(NetworkFilter::parse("@@|ws://", false));
  EXPECT_TRUE(NetworkFilter::parse("/(unclosed/", false));  // matches nothing, as before
  // Accepted by the budget check in parse, while the {1000} and {900} repeats above are rejected.
  EXPECT_TRUE(NetworkFilter::parse("/[a-z]{200}x/", false));
  const auto https_only = NetworkFilter::parse("|https://", false);
  ASSERT_TRUE(https_only);
  EXPECT_EQ(https_only->mask & (M::SCHEME_HTTP | M::SCHEME_HTTPS), M::SCHEME_HTTPS);
}

TEST(NetworkFilterParse, RegexKeepsItsCase) {
  // Lower-casing would turn "\D" (non-digit) into "\d" (digit).
  const NetworkFilter plain = parse_ok("/Ads\\D+\\p{Lu}/");
  EXPECT_EQ(plain.pattern, FilterPattern::single("/Ads\\D+\\p{Lu}/"));
  EXPECT_TRUE(plain.has(M::COMPLETE_REGEX));
  EXPECT_FALSE(plain.has(M::MATCH_CASE));
  // With match-case the stored text is the same as without it; the flag shows in the mask and in
  // the fingerprint.
  const NetworkFilter exact = parse_ok("/Ads\\D+/$match-case");
  EXPECT_EQ(exact.pattern, FilterPattern::single("/Ads\\D+/"));
  EXPECT_TRUE(exact.has(M::MATCH_CASE | M::COMPLETE_REGEX));
  // Badfilter pairing still ignores case for non-match-case expressions.
  EXPECT_EQ(parse_ok("/ADS\\d+\\P{lU}/$badfilter").fingerprint_without_badfilter(), plain.fingerprint());
  // With match-case the texts are hashed as written, and "/ads\d+/" differs from "/Ads\D+/", so
  // there is no pair.
  EXPECT_NE(parse_ok("/ads\\d+/$match-case,badfilter").fingerprint_without_badfilter(), exact.fingerprint());
}

TEST(NetworkFilterFingerprint, BadfilterPairing) {
  struct Case {
    const char* rule;
    const char* badfilter;
    bool pairs;
  };
  const std::vector<Case> cases = {
      {"||ads.example.com^", "||ads.example.com^$badfilter", true},
      {"||ads.example.com^$image,domain=a.com", "||ads.example.com^$domain=a.com,image,badfilter", true},
      {"||ads.example.com^$image", "||ads.example.com^$badfilter", false},
      {"||ads.example.com^$domain=a.com", "||ads.example.com^$domain=b.com,badfilter", false},
      {"||ads.example.com^$redirect=noop.js", "||ads.example.com^$redirect=1x1.gif,badfilter", false},
      {"-banner-*", "-banner-$badfilter", true},  // same parsed form
      {"/banner/*", "/banner/$badfilter", false},  // the second is a regular expression
      {"||a.com/x", "||b.com/x$badfilter", false},
  };
  for (const auto& c : cases) {
    const NetworkFilter rule = parse_ok(c.rule);
    const NetworkFilter bad = parse_ok(c.badfilter);
    EXPECT_EQ(bad.fingerprint_without_badfilter() == rule.fingerprint(), c.pairs) << c.rule << " / " << c.badfilter;
    // The two fingerprints of one rule differ only by the BAD_FILTER bit in the hashed mask, and
    // the test expects that bit to change the hash.
    EXPECT_NE(bad.fingerprint(), bad.fingerprint_without_badfilter());
  }
}

TEST(NetworkFilterParse, DomainOptions) {
  const NetworkFilter f = parse_ok("x$domain=a.com|~b.com|/re/");
  EXPECT_EQ(f.include_domains, hashes({"a.com"}));
  EXPECT_EQ(f.exclude_domains, hashes({"b.com"}));
  // A later domain option replaces the lists of the signs it carries.
  const NetworkFilter g = parse_ok("x$domain=a.com|~c.com,domain=b.com");
  EXPECT_EQ(g.include_domains, hashes({"b.com"}));
  EXPECT_EQ(g.exclude_domains, hashes({"c.com"}));
  // Request hosts are lower-case ASCII, so entries are normalised to match.
  EXPECT_EQ(parse_ok("x$domain=Example.COM").include_domains, hashes({"example.com"}));
  // The upper-case non-ASCII letter is lower-cased with Unicode rules before the ASCII conversion,
  // giving the same host as the lower-case spelling.
  EXPECT_EQ(parse_ok("x$from=B\xC3\x9C" "cher.de").include_domains, hashes({"xn--bcher-kva.de"}));
  // Sorted ascending, duplicates (after normalisation) removed.
  const NetworkFilter d = parse_ok("x$domain=b.com|a.com|A.com|b.com");
  auto want = hashes({"a.com", "b.com"});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(d.include_domains, want);
}

TEST(NetworkFilterParse, RawLineIdAndValues) {
  const auto r = NetworkFilter::parse("||x.com^$tag=t1,tag=t2,removeparam=gclid", false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->raw_line.has_value());
  // The id hashes the whole line as given, options included, whether or not debug is set.
  EXPECT_EQ(r->id, seahash("||x.com^$tag=t1,tag=t2,removeparam=gclid"));
  // parse assigns tag on each Tag option, so the last one wins.
  EXPECT_EQ(r->tag, "t2");
  EXPECT_EQ(r->option_value, "gclid");
  // raw_line is filled only when debug is true.
  EXPECT_EQ(NetworkFilter::parse("||x.com^", true)->raw_line, "||x.com^");
}

TEST(NetworkFilterMaskText, Binary) {
  // Zero is written as "0" because the loop emits nothing until it meets a set bit; leading zeros
  // are never written, so 5 gives "101".
  EXPECT_EQ(network_filter_mask_text(0), "0");
  EXPECT_EQ(network_filter_mask_text(5), "101");
  EXPECT_EQ(network_filter_mask_text(0x80000000u), "1" + std::string(31, '0'));
}

struct TokenCase {
  const char* line;
  NetworkFilterTokens::Kind kind;
  std::vector<std::string_view> tokens;  // DomainTokens: the include domains
};

TEST(NetworkFilterTokens, Cases) {
  using Kind = NetworkFilterTokens::Kind;
  // "$domain=a.com|b.com" yields no pattern or host tokens and has no excluded domains, so its
  // include list becomes the token list. A single include domain is pushed first, which puts
  // "a.com" ahead of the host words. In "||ex.*.com^" the pattern ".com^" gives "com", then the
  // host "ex." is cut at its last dot to "ex". ".swf|" keeps "swf" because its leading word has
  // length zero.
  const std::vector<TokenCase> cases = {
      {"||a^", Kind::TokenList, {}},
      {"$domain=a.com|b.com", Kind::DomainTokens, {}},
      {"|https://$image", Kind::TokenList, {"https"}},
      {"|http://$image", Kind::TokenList, {"http"}},
      {"||ads.example.com^", Kind::TokenList, {"ads", "example", "com"}},
      {"||ads.example.com^$domain=a.com", Kind::TokenList, {"a.com", "ads", "example", "com"}},
      {"||ex.*.com^", Kind::TokenList, {"com", "ex"}},
      {"/foo/bar.", Kind::TokenList, {"foo", "bar"}},
      {"|foo/bar", Kind::TokenList, {"foo"}},
      {"foo/bar|", Kind::TokenList, {"bar"}},
      {"foo/bar", Kind::TokenList, {}},  // either word may be part of a longer one
      // A right anchor bounds only the end: "swf|" also matches ".../a.xswf".
      {"swf|", Kind::TokenList, {}},
      {"*ads|", Kind::TokenList, {}},
      {".swf|", Kind::TokenList, {"swf"}},
      {"|swf|", Kind::TokenList, {"swf"}},
      {"$removeparam=UTM_source", Kind::TokenList, {"utm", "source"}},
      {"/ad[0-9]+/", Kind::TokenList, {}},  // regular expressions give no pattern tokens
  };
  for (const auto& c : cases) {
    const NetworkFilter f = parse_ok(c.line);
    TokenBuffer buf;
    // t.hashes is taken from buf for token lists, so buf stays alive while t is read.
    const NetworkFilterTokens t = f.tokens(buf);
    EXPECT_EQ(t.kind, c.kind) << c.line;
    std::vector<std::uint64_t> got(t.hashes.begin(), t.hashes.end());
    // DomainTokens cases list no words; they are compared with the include_domains list itself.
    if (c.kind == Kind::DomainTokens) {
      EXPECT_EQ(got, *f.include_domains) << c.line;
    } else {
      std::vector<std::uint64_t> want;
      for (auto w : c.tokens) want.push_back(seahash(w));
      EXPECT_EQ(got, want) << c.line;
    }
  }
}

// A rule is filed under its tokens and only looked at for requests holding
// one of them, so every token of a plain pattern must be a whole token of
// any URL the pattern matches. Embedding the patterns of the real lists
// between letters (where their anchors allow) checks that over real rules.
TEST(NetworkFilterTokens, RuleTokensAppearInEveryMatchingUrl) {
  FilterSet set(false);
  std::vector<std::string> texts;
  for (const char* name : {"easylist.txt", "easyprivacy.txt", "ublock_filters.txt", "ublock_privacy.txt",
                           "ublock_badware.txt"}) {
    FE_FIXTURE_LIST(text, name);
    texts.push_back(text);
    set.add_filters(split_list_lines(texts.back()), ListParseOptions{});
  }
  int checked = 0;
  for (const auto& f : set.network_filters) {
    // Only single-text patterns without host, regex, wildcard or left anchor are embedded, since
    // their text can stand between letters as written.
    if (f.pattern.kind != FilterPattern::Kind::Single || f.hostname ||
        f.has(M::COMPLETE_REGEX | M::WILDCARD_PATTERN | M::LEFT_ANCHOR)) {
      continue;
    }
    const std::string& p = f.pattern.texts.front();
    const std::string url = "https://q.example/zz" + p + (f.has(M::RIGHT_ANCHOR) ? "" : "zz");
    TokenBuffer url_tokens;
    tokenize(url, false, false, url_tokens);
    const auto v = url_tokens.view();
    TokenBuffer buf;
    const auto t = f.tokens(buf);
    if (t.kind == NetworkFilterTokens::Kind::DomainTokens) continue;
    for (std::uint64_t h : t.hashes) {
      // Scheme tokens and a single include domain come from the mask and domain list, not the
      // pattern, so the URL need not hold them.
      if (h == seahash("http") || h == seahash("https")) continue;
      if (f.include_domains && h == f.include_domains->front()) continue;
      EXPECT_NE(std::find(v.begin(), v.end(), h), v.end()) << "rule " << p << " url " << url;
    }
    ++checked;
  }
  // Guards against the filter above leaving almost nothing to check.
  EXPECT_GT(checked, 1000);
}

}  // namespace
}  // namespace filter_engine
