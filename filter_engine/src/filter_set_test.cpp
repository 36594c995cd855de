/*
 * Checks how single lines are classified and how rule-kind limits, hosts entries and "! Key:
 * value" headers are handled. Also covers the expiry bounds, Unicode trimming, line splitting, and
 * that the real lists parse into mostly rules. kind_of collapses a parsed line into one enum so
 * each table row states a single outcome.
 */
#include "filter_engine/filter_set.h"

#include <gtest/gtest.h>

#include "fixture_lists_test_support.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace filter_engine {
namespace {

// Rejections are split by the parser that refused them, so a case can tell a skipped line from a
// refused rule.
enum class Kind { Network, Cosmetic, Empty, Skipped, NetworkRejected, CosmeticRejected };

Kind kind_of(const ParsedLine& p) {
  if (std::holds_alternative<NetworkFilter>(p)) return Kind::Network;
  if (std::holds_alternative<CosmeticFilter>(p)) return Kind::Cosmetic;
  switch (std::get<FilterLineRejection>(p).kind) {
    case FilterLineRejection::Kind::EmptyLine: return Kind::Empty;
    case FilterLineRejection::Kind::Skipped: return Kind::Skipped;
    case FilterLineRejection::Kind::Network: return Kind::NetworkRejected;
    case FilterLineRejection::Kind::Cosmetic: return Kind::CosmeticRejected;
  }
  // Reached only if the rejection kind holds none of the four named values.
  return Kind::Skipped;
}

TEST(ParseFilter, LineClassification) {
  // Trimming comes first, so a padded rule parses like a bare one; single-character lines such as
  // "|" and "a" are skipped before any rule test.
  const std::vector<std::pair<const char*, Kind>> cases = {
      {"", Kind::Empty},
      {" \t\xE2\x80\x83 ", Kind::Empty},  // includes U+2003 EM SPACE
      {"|", Kind::Skipped},
      {"a", Kind::Skipped},
      {"! comment", Kind::Skipped},
      {"! Title: EasyList", Kind::Skipped},
      {"# comment", Kind::Skipped},
      {"[Adblock Plus 2.0]", Kind::Skipped},
      {"[adblock plus 2.0]", Kind::Network},  // only the exact word is a header
      {"#banner", Kind::Network},             // "#" then a letter: a network pattern
      {"example.com##.ad", Kind::Cosmetic},
      {"##.ad", Kind::Cosmetic},
      {"a.com#@?#.x", Kind::Cosmetic},         // second "#" within 4 bytes
      {"a#bcd#e", Kind::CosmeticRejected},     // exactly 4 bytes after: a cosmetic rule
      {"a#bcde#f", Kind::Network},             // 5 bytes after: network
      {"example.com$$script[data-x]", Kind::Skipped},
      {"||example.com^", Kind::Network},
      {"@@||example.com^", Kind::Network},
      {"||example.com^$popup", Kind::NetworkRejected},
      {"example.com#$#.x", Kind::CosmeticRejected},
      {"  ||padded.example^  ", Kind::Network},
  };
  for (const auto& [line, want] : cases) {
    // Debug is off and the options are left value-initialized.
    EXPECT_EQ(kind_of(parse_filter(line, false, {})), want) << "[" << line << "]";
  }
}

TEST(ParseFilter, RuleKindRestriction) {
  // Each option set gives the format, the allowed rule kinds and a permission value; a kind that
  // is not allowed yields a skip, not a rejection.
  ListParseOptions only_network{ListFormat::RuleSyntax, RuleKinds::OnlyNetwork, 0};
  ListParseOptions only_cosmetic{ListFormat::RuleSyntax, RuleKinds::OnlyCosmetic, 0};
  EXPECT_EQ(kind_of(parse_filter("##.ad", false, only_network)), Kind::Skipped);
  EXPECT_EQ(kind_of(parse_filter("||x.com^", false, only_network)), Kind::Network);
  EXPECT_EQ(kind_of(parse_filter("||x.com^", false, only_cosmetic)), Kind::Skipped);
  EXPECT_EQ(kind_of(parse_filter("/ads/", false, only_cosmetic)), Kind::Skipped);
  // The permission value given in the options ends up on the parsed cosmetic rule, here 7.
  const auto c = parse_filter("x.com##.ad", false, ListParseOptions{ListFormat::RuleSyntax, RuleKinds::AllRules, 7});
  ASSERT_TRUE(std::holds_alternative<CosmeticFilter>(c));
  EXPECT_EQ(std::get<CosmeticFilter>(c).permission, 7);
}

TEST(ParseFilter, HostsFormat) {
  const ListParseOptions hosts{ListFormat::HostsFile, RuleKinds::AllRules, 0};
  struct Case {
    const char* line;
    const char* host;  // nullptr: no filter
  };
  const std::vector<Case> cases = {
      {"0.0.0.0 ads.example.com", "ads.example.com"},
      {"ads.example.com", "ads.example.com"},
      {"127.0.0.1\tads.example.com # tracker", "ads.example.com"},
      {"0.0.0.0 WWW.Ads.Example.com", "ads.example.com"},
      {"0.0.0.0 b\xC3\xBC" "cher.de", "xn--bcher-kva.de"},
      {"127.0.0.1 localhost", nullptr},
      {"127.0.0.1 router", nullptr},          // one label
      {"0.0.0.0 a.com b.com", nullptr},       // three fields
      {"# 0.0.0.0 a.com", nullptr},
      {"! comment", nullptr},
      {"0.0.0.0 a.com/path", nullptr},
      {"0.0.0.0 .com", nullptr},
      {"0.0.0.0 a.com.", nullptr},
      {"0.0.0.0 a|b.com", nullptr},
  };
  for (const auto& c : cases) {
    const auto p = parse_filter(c.line, true, hosts);
    if (!c.host) {
      // Any other outcome passes here, whether the line was skipped or its rule refused.
      EXPECT_FALSE(std::holds_alternative<NetworkFilter>(p)) << c.line;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<NetworkFilter>(p)) << c.line;
    const auto& f = std::get<NetworkFilter>(p);
    EXPECT_EQ(f.hostname, c.host) << c.line;
    // The rule's raw line is rebuilt from the cleaned host, not taken from the hosts line.
    EXPECT_EQ(f.raw_line, "||" + std::string(c.host) + "^") << c.line;
    // Every hosts entry yields the same flag mask, whatever the host.
    EXPECT_EQ(f.mask, 0x20331fffu) << c.line;
  }
}

TEST(ListMetadata, HeaderLines) {
  FilterSet set(true);
  const std::vector<std::string> lines = {
      "[Adblock Plus 2.0]",
      "! Title: First",
      "! Title: Second",
      "!Homepage: https://no-space.example",
      "! homepage: https://lower.example",
      "! Homepage: ",
      "! Expires: 0 days",
      "! Expires: 4 days (update frequency)",
      "! Expires: 5 days",
      "! Redirect: https://new.example/list.txt",
      "||ads.example.com^",
      "example.com##.ad",
      "/banner/",
  };
  // Header lines set metadata and are then skipped as comments, leaving two network rules and one
  // cosmetic rule in the set.
  const FilterListMetadata m = set.add_filters(lines, {});
  EXPECT_EQ(m.title, "First");
  EXPECT_EQ(m.homepage, "");  // an empty value counts as a value
  EXPECT_EQ(m.expires, (ListExpiry{ListExpiry::Unit::Days, 4}));  // invalid lines leave it open
  EXPECT_EQ(m.redirect, "https://new.example/list.txt");
  ASSERT_EQ(set.network_filters.size(), 2u);
  EXPECT_EQ(set.network_filters[0].raw_line, "||ads.example.com^");
  EXPECT_EQ(set.network_filters[1].raw_line, "/banner/");
  ASSERT_EQ(set.cosmetic_filters.size(), 1u);
  // Each call returns a fresh record; duplicates are kept.
  const FilterListMetadata again = set.add_filters(std::vector<std::string>{"||ads.example.com^"}, {});
  EXPECT_FALSE(again.title.has_value());
  EXPECT_EQ(set.network_filters.size(), 3u);
}

TEST(ListMetadata, ExpiresBounds) {
  // Days run 1 to 14 and hours 1 to 336, and the amount needs exactly one space before a lowercase
  // unit. So "4  days" fails on an empty unit and " 4 days" on an empty amount, while "70000
  // hours" overflows 16 bits.
  const std::vector<std::pair<const char*, std::optional<ListExpiry>>> cases = {
      {"1 day", ListExpiry{ListExpiry::Unit::Days, 1}},
      {"14 days", ListExpiry{ListExpiry::Unit::Days, 14}},
      {"004 days", ListExpiry{ListExpiry::Unit::Days, 4}},
      {"1 hour", ListExpiry{ListExpiry::Unit::Hours, 1}},
      {"336 hours", ListExpiry{ListExpiry::Unit::Hours, 336}},
      {"0 days", std::nullopt},
      {"15 days", std::nullopt},
      {"256 days", std::nullopt},  // overflows 8 bits
      {"337 hours", std::nullopt},
      {"70000 hours", std::nullopt},
      {"+4 days", std::nullopt},
      {"4", std::nullopt},
      {"4days", std::nullopt},
      {"4  days", std::nullopt},
      {"4 weeks", std::nullopt},
      {"4 Days", std::nullopt},
      {"-1 days", std::nullopt},
      {" 4 days", std::nullopt},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(parse_list_expiry(value), want) << value;
}

TEST(TrimUnicodeSpace, MultiByteSpacesAndInvalidBytes) {
  // Multi-byte spaces are trimmed from both ends just as ASCII ones are.
  EXPECT_EQ(trim_unicode_space("\xE3\x80\x80 ||a.com^\xC2\xA0\xE2\x80\xA8"), "||a.com^");
  EXPECT_EQ(trim_unicode_space("\t\r\n"), "");
  // A stray continuation byte is not white space, even where 0x85 (NEL)
  // would be if it were encoded properly.
  EXPECT_EQ(trim_unicode_space("a\x85"), "a\x85");
  EXPECT_EQ(trim_unicode_space("a\xC2\x85"), "a");
}

TEST(SplitListLines, CrLfAndTrailingLine) {
  // A "\r\n" pair is one break, an empty line between breaks is kept, and a final break adds no
  // empty line.
  EXPECT_EQ(split_list_lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(split_list_lines("a\n"), (std::vector<std::string_view>{"a"}));
}

TEST(SplitListLines, ByteOrderMarkAndLoneCarriageReturns) {
  using Lines = std::vector<std::string_view>;
  struct Case {
    std::string_view text;
    Lines lines;
  };
  // A byte-order mark is removed only at the very start, and each lone "\r" ends a line as "\n"
  // does, with "\r\n" still counting once.
  const Case cases[] = {
      {"\xEF\xBB\xBF||bom.test^\n||b.test^", {"||bom.test^", "||b.test^"}},
      {"\xEF\xBB\xBF", {}},
      {"a\xEF\xBB\xBF\nb", {"a\xEF\xBB\xBF", "b"}},  // only at the start
      {"||a.test^\r||b.test^\r||c.test^\r", {"||a.test^", "||b.test^", "||c.test^"}},
      {"a\r\rb", {"a", "", "b"}},
      {"a\r\n\rb\n\r\nc", {"a", "", "b", "", "c"}},
      {"a\n\r", {"a", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_list_lines(c.text), c.lines) << c.text;

  // A list saved that way blocks what it says.
  FilterSet set(true);
  // End to end, the mark and the lone carriage returns leave neither stray bytes nor extra rules
  // in the set.
  set.add_filters(split_list_lines("\xEF\xBB\xBF||bom.test^\r||cr.test^\r"), {});
  ASSERT_EQ(set.network_filters.size(), 2u);
  EXPECT_EQ(set.network_filters[0].raw_line, "||bom.test^");
  EXPECT_EQ(set.network_filters[1].raw_line, "||cr.test^");
}

// The real lists parse whole, without crashes, into a plausible share of
// rules.
TEST(FilterSet, RealListsParse) {
  const std::vector<std::string> names = {"easylist.txt", "easyprivacy.txt", "malware_url_blocklist.txt",
                                          "ublock_badware.txt", "ublock_filters.txt", "ublock_privacy.txt"};
  for (const auto& name : names) {
    FE_FIXTURE_LIST(text, name);
    const auto lines = split_list_lines(text);
    FilterSet set(true);
    const auto meta = set.add_filters(lines, {});
    // Every real list must carry a title and a valid expiry header.
    EXPECT_TRUE(meta.title.has_value()) << name;
    EXPECT_TRUE(meta.expires.has_value()) << name;
    const std::size_t parsed = set.network_filters.size() + set.cosmetic_filters.size();
    // More than half of the lines must turn into rules; the rest are comments, headers, blanks,
    // skips and refused rules.
    EXPECT_GT(parsed * 2, lines.size()) << name;  // most lines are rules
  }
}

}  // namespace
}  // namespace filter_engine
