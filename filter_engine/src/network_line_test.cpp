/*
 * Table-driven GoogleTest checks of split_network_line and domain_list_entries. They cover the
 * parts of accepted lines, the records built from a mixed option list, that every keyword is
 * recognised, the rejection reason for each kind of bad option, and that empty domain entries are
 * kept.
 */
#include "filter_engine/network_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace filter_engine {
namespace {

using K = NetworkOptionKind;
using R = NetworkRuleRejection;

TEST(SplitNetworkLine, PartsOfAcceptedLines) {
  struct Case {
    const char* line;
    const char* pattern;
    LeftAnchor left;
    bool right;
    bool exception;
    int option_count;  // -1: no option list at all
  };
  // The cases cover the edges of the splitter: a "$" inside the pattern, bare "|" and "||", a lone
  // "@@", and a value given to a keyword that ignores it.
  const std::vector<Case> cases = {
      {"@@||host^$third-party", "host^", LeftAnchor::Hostname, false, true, 1},
      {"|http://x|", "http://x", LeftAnchor::Start, true, false, -1},
      {"|", "", LeftAnchor::Start, false, false, -1},
      {"||", "", LeftAnchor::Hostname, false, false, -1},
      {"a$b$script", "a$b", LeftAnchor::None, false, false, 1},  // only the last "$" starts options
      {"/ads/", "/ads/", LeftAnchor::None, false, false, -1},
      {"x$third-party=yes", "x", LeftAnchor::None, false, false, 1},  // ignored value
      {"@@", "", LeftAnchor::None, false, true, -1},
  };
  for (const auto& c : cases) {
    auto r = split_network_line(c.line);
    ASSERT_TRUE(r) << c.line;
    EXPECT_EQ(r->pattern, c.pattern) << c.line;
    EXPECT_EQ(r->left_anchor, c.left) << c.line;
    EXPECT_EQ(r->right_anchor, c.right) << c.line;
    EXPECT_EQ(r->is_exception, c.exception) << c.line;
    // An absent option list maps to -1, so an empty list can be told apart from none.
    EXPECT_EQ(r->options ? static_cast<int>(r->options->size()) : -1, c.option_count) << c.line;
  }
}

TEST(SplitNetworkLine, OptionRecords) {
  // Six options in one line, whose records come back in the order they were written.
  auto r = split_network_line("||host^$~third-party,~~script,tag=a=b,csp=,redirect=noop.js,domain=a.com|~b.com");
  ASSERT_TRUE(r);
  const auto& o = *r->options;
  ASSERT_EQ(o.size(), 6u);
  EXPECT_EQ(o[0].kind, K::ThirdParty);
  EXPECT_FALSE(o[0].enabled);
  EXPECT_EQ(o[1].kind, K::Script);
  EXPECT_FALSE(o[1].enabled);  // two tildes count as one
  EXPECT_EQ(o[2].kind, K::Tag);
  EXPECT_EQ(o[2].value, "a=b");  // split at the first "=" only
  EXPECT_EQ(o[3].kind, K::Csp);
  EXPECT_FALSE(o[3].value.has_value());  // empty csp value is none
  EXPECT_EQ(o[4].kind, K::Redirect);
  EXPECT_EQ(o[4].value, "noop.js");
  EXPECT_EQ(o[5].kind, K::DomainList);
  EXPECT_EQ(o[5].domains, (std::vector<DomainEntry>{{true, "a.com"}, {false, "b.com"}}));
}

// Each keyword is put after "x$"; the keywords that need a value get one, and "csp" is tested bare
// because its value is optional.
TEST(SplitNetworkLine, AllThirtyFiveKeywordsAreKnown) {
  const char* keywords[] = {"domain=a", "from=a", "badfilter", "important", "match-case", "third-party", "3p",
                            "first-party", "1p", "tag=x", "redirect=x", "redirect-rule=x", "csp", "removeparam=x",
                            "generichide", "ghide", "document", "doc", "image", "media", "object",
                            "object-subrequest", "other", "ping", "beacon", "script", "stylesheet", "css",
                            "subdocument", "frame", "xmlhttprequest", "xhr", "websocket", "font", "all"};
  // Keeps this list the same length as the keyword table.
  EXPECT_EQ(std::size(keywords), 35u);
  for (const char* k : keywords) EXPECT_TRUE(split_network_line(std::string("x$") + k)) << k;
}

TEST(SplitNetworkLine, Rejections) {
  // "x$Script" shows that matching is case-sensitive, "x$a" falls below the 2-byte name minimum,
  // and "x$scripts" shows that a prefix match is not enough.
  const std::vector<std::pair<const char*, R>> cases = {
      {"x$", R::UnknownOption},  // empty options text
      {"x$script,", R::UnknownOption},
      {"x$Script", R::UnknownOption},
      {"x$scripts", R::UnknownOption},
      {"x$a", R::UnknownOption},
      {"x$popup", R::UnknownOption},
      {"x$~badfilter", R::NegatedBadfilter},
      {"x$~important", R::NegatedImportant},
      {"x$~match-case", R::NegatedMatchCase},
      {"x$~tag=a", R::NegatedTag},
      {"x$~redirect=a", R::NegatedRedirect},
      {"x$~redirect-rule=a", R::NegatedRedirectRule},
      {"x$~removeparam=a", R::NegatedRemoveparam},
      {"x$~ghide", R::NegatedGenerichide},
      {"x$~doc", R::NegatedDocument},
      {"x$~all", R::NegatedAll},
      {"x$redirect=", R::MissingRedirectResource},
      {"x$redirect-rule", R::MissingRedirectResource},
      {"x$removeparam=", R::MissingRemoveparamValue},
      {"x$removeparam=utm.source", R::BadRemoveparamValue},
      {"x$domain=/re/|~/x/", R::EmptyDomainList},
      {"x$domain=/", R::EmptyDomainList},  // a lone "/" begins and ends with "/"
      {"x$script,Image,~tag=x", R::UnknownOption},  // first failing option decides
  };
  for (const auto& [line, reason] : cases) {
    auto r = split_network_line(line);
    // ASSERT stops at a wrongly accepted line before reason() is read from it.
    ASSERT_FALSE(r) << line;
    EXPECT_EQ(r.reason(), reason) << line;
  }
  // Letters, digits, "_" and "-" are all accepted in a removeparam value.
  EXPECT_TRUE(split_network_line("x$removeparam=utm_source-2"));
  // csp ignores the tilde, so this line is accepted.
  EXPECT_TRUE(split_network_line("x$~csp=a"));  // "~" ignored on csp
}

TEST(DomainListEntries, EmptyEntriesStay) {
  // Empty input gives one empty included entry, not an empty list.
  EXPECT_EQ(domain_list_entries(""), (std::vector<DomainEntry>{{true, ""}}));
  EXPECT_EQ(domain_list_entries("a|"), (std::vector<DomainEntry>{{true, "a"}, {true, ""}}));
  // The "||" leaves an empty middle entry, and "/r/" is dropped as a regex.
  EXPECT_EQ(domain_list_entries("~a||/r/"), (std::vector<DomainEntry>{{false, "a"}, {true, ""}}));
}

}  // namespace
}  // namespace filter_engine
