/*
 * Tests CosmeticFilter::parse on accepted and rejected lines, the hashing and ordering of host
 * lists, the permission byte and debug text, and the JSON form of actions and operators. It also
 * checks which rules get a generic copy, and the label hash sequences used for host and entity
 * lookup.
 */
#include "filter_engine/cosmetic_filter.h"

#include <gtest/gtest.h>

#include <vector>

#include "filter_engine/seahash.h"

namespace filter_engine {
namespace {

using R = CosmeticRuleRejection;
using Action = CosmeticFilterAction;
using Hashes = std::optional<std::vector<std::uint64_t>>;

// Sorted because parse stores each host list in sorted order.
Hashes hashes(std::initializer_list<std::string_view> names) {
  std::vector<std::uint64_t> out;
  for (auto n : names) out.push_back(seahash(n));
  std::sort(out.begin(), out.end());
  return out;
}

// Parses with debug on so raw_line can be compared with the input. On rejection it prints the
// reason name.
CosmeticFilter parse_ok(std::string_view line) {
  auto r = CosmeticFilter::parse(line, true, 0);
  EXPECT_TRUE(r) << line << " rejected: " << (r ? "" : rejection_name(r.reason()));
  return r ? r.value() : CosmeticFilter{};
}

struct ParseCase {
  const char* line;
  const char* selector;
  std::optional<Action> action;
  std::uint8_t mask;
  bool generic;
};

// Cases to note: "+js()" yields an empty argument text, surrounding blanks are trimmed off ".x",
// and a marker at the very start leaves an empty selector. "#?#" and "#@?#" act like "##" and
// "#@#".
TEST(CosmeticFilterParse, Accepted) {
  const std::vector<ParseCase> cases = {
      {"##.ad-box", ".ad-box", std::nullopt, 0, true},
      {"example.com#@#.ad-box", ".ad-box", std::nullopt, CosmeticFilterMask::EXCEPTION, false},
      {"example.com#?#.ad-box", ".ad-box", std::nullopt, 0, false},
      {"example.com#@?#.ad-box", ".ad-box", std::nullopt, CosmeticFilterMask::EXCEPTION, false},
      {"example.com##+js(set-constant, a.b, true)", "set-constant, a.b, true", std::nullopt,
       CosmeticFilterMask::SCRIPTLET, false},
      {"example.com##+js()", "", std::nullopt, CosmeticFilterMask::SCRIPTLET, false},
      {"example.com##.x:style(color: red !important)", ".x", Action{Action::Kind::Style, "color: red !important"}, 0,
       false},
      {"example.com##.x:remove-attr(onclick)", ".x", Action{Action::Kind::RemoveAttr, "onclick"}, 0, false},
      {"example.com##.x:remove-class(ad)", ".x", Action{Action::Kind::RemoveClass, "ad"}, 0, false},
      {"example.com##div.banner:remove()", "div.banner", Action{Action::Kind::Remove, ""}, 0, false},
      {"example.com##:remove()", "", Action{Action::Kind::Remove, ""}, 0, false},
      {"example.com##:style(x)", "", Action{Action::Kind::Style, "x"}, 0, false},  // empty selector before marker
      {"example.com##  .x  ", ".x", std::nullopt, 0, false},
      {"##a[href^=\"http\"]", "a[href^=\"http\"]", std::nullopt, 0, true},
  };
  for (const auto& c : cases) {
    const CosmeticFilter f = parse_ok(c.line);
    ASSERT_EQ(f.selector.size(), 1u) << c.line;
    EXPECT_EQ(f.selector_text(), c.selector) << c.line;
    EXPECT_EQ(f.action, c.action) << c.line;
    EXPECT_EQ(f.mask, c.mask) << c.line;
    EXPECT_EQ(f.is_generic(), c.generic) << c.line;
    EXPECT_EQ(f.raw_line, c.line);
  }
}

// "example.com#.x" has only one '#', so it fails on the marker rather than the separator. "/re/"
// is refused because a regex is its only host, and the non-ASCII host is refused because it has no
// ASCII form.
TEST(CosmeticFilterParse, Rejected) {
  const std::vector<std::pair<const char*, R>> cases = {
      {"example.com", R::NoSeparator},
      {"example.com#.x", R::UnsupportedMarker},
      {"example.com#$#.x", R::UnsupportedMarker},
      {"example.com#%#.x", R::UnsupportedMarker},
      {"example.com#@$#.x", R::UnsupportedMarker},
      {"#@#.x", R::GenericException},
      {"[$domain=x]##.x", R::HostPartInBrackets},
      {"\xCC\x81" "a.com##.x", R::HostWithoutAsciiForm},
      {"example.com##   ", R::EmptySelector},
      {"##+js(set-constant, a, 1)", R::GenericScriptlet},
      {"example.com##+js(x, 'unterminated)", R::BadScriptletArguments},
      {"example.com##^script:has-text(ad)", R::CaretSelector},
      {"example.com##.x:style(color: red", R::UnclosedAction},
      {"example.com##.x:remove-attr(\"onclick\")", R::UnsupportedMarker},
      {"example.com##.x:remove-class(/ad/)", R::UnsupportedMarker},
      {"##.x:style(color: red)", R::GenericAction},
      {"##.x:remove()", R::GenericAction},
      {"example.com,~sub.example.com#@#.x", R::ExceptionWithExclusions},
      {"example.*,~foo.*#@#.x", R::ExceptionWithExclusions},
      {"/re/##.x", R::UnsupportedMarker},
      // Selectors and declarations go into a <style> element: a brace or an
      // angle bracket would let a rule write arbitrary CSS or close it.
      {"example.com##.x {display:block !important}", R::UnsafeSelector},
      {"##div</style><script>alert(1)</script>", R::UnsafeSelector},
      {"example.com##.x:style(} body { display: none)", R::UnsafeSelector},
  };
  // Each line must be refused with exactly the listed reason, not merely refused.
  for (const auto& [line, reason] : cases) {
    auto r = CosmeticFilter::parse(line, false, 0);
    ASSERT_FALSE(r) << line;
    EXPECT_EQ(r.reason(), reason) << line << " got " << rejection_name(r.reason());
  }
}

// A host part of empty pieces names no host: the rule is as generic as one
// without a host part, so the forms that need a host are refused alike
// (generic rules are stored as plain hiding selectors for every page).
TEST(CosmeticFilterParse, HostPartWithoutNamesIsGeneric) {
  const std::vector<std::pair<const char*, R>> cases = {
      {",#@#.sponsor", R::GenericException},
      {",,#@?#.sponsor", R::GenericException},
      {",##+js(set-constant, main.x, 1)", R::GenericScriptlet},
      {",##body:style(color: red)", R::GenericAction},
      {",##body:remove-attr(class)", R::GenericAction},
      {",,##div:remove()", R::GenericAction},
  };
  for (const auto& [line, reason] : cases) {
    auto r = CosmeticFilter::parse(line, false, 0);
    ASSERT_FALSE(r) << line;
    EXPECT_EQ(r.reason(), reason) << line << " got " << rejection_name(r.reason());
  }
  // Plain hiding stays a generic rule.
  EXPECT_TRUE(parse_ok(",##.ad").is_generic());
  // An excluded host is a host: these keep their meaning.
  EXPECT_TRUE(CosmeticFilter::parse("~a.com##+js(x)", false, 0));
  EXPECT_TRUE(CosmeticFilter::parse("~a.com##.x:style(color: red)", false, 0));
}

TEST(CosmeticFilterParse, HostLists) {
  // The empty pieces and "/re/" are skipped because other names remain, and ".*" is stripped from
  // the entity names before hashing.
  const CosmeticFilter f = parse_ok("a.com,~b.com,c.*,~d.*,,/re/##.x");
  EXPECT_EQ(f.include_hostnames, hashes({"a.com"}));
  EXPECT_EQ(f.exclude_hostnames, hashes({"b.com"}));
  EXPECT_EQ(f.include_entities, hashes({"c"}));
  EXPECT_EQ(f.exclude_entities, hashes({"d"}));
  // Page hosts are looked up lower-cased and in ASCII form.
  EXPECT_EQ(parse_ok("Example.COM##.x").include_hostnames, hashes({"example.com"}));
  EXPECT_EQ(parse_ok("B\xC3\x9C" "CHER.de##.x").include_hostnames, hashes({"xn--bcher-kva.de"}));
  const CosmeticFilter many = parse_ok("z.com,a.com,m.com##.x");
  EXPECT_TRUE(std::is_sorted(many.include_hostnames->begin(), many.include_hostnames->end()));
  EXPECT_EQ(many.include_hostnames->size(), 3u);
}

// The permission byte is stored as given, and with debug off no raw line is kept.
TEST(CosmeticFilterParse, PermissionAndDebug) {
  auto r = CosmeticFilter::parse("example.com##.x", false, 0x5);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->permission, 0x5);
  EXPECT_FALSE(r->raw_line.has_value());
}

TEST(CosmeticFilterJson, ActionsAndOperators) {
  EXPECT_EQ(to_json(Action{Action::Kind::Remove, ""}), R"({"type":"remove"})");
  EXPECT_EQ(to_json(Action{Action::Kind::Style, "color: red"}), R"({"type":"style","arg":"color: red"})");
  EXPECT_EQ(to_json(Action{Action::Kind::RemoveAttr, "a\"b"}), R"({"type":"remove-attr","arg":"a\"b"})");
  EXPECT_EQ(to_json(Action{Action::Kind::RemoveClass, "x"}), R"({"type":"remove-class","arg":"x"})");
  EXPECT_EQ(to_json(CosmeticFilterOperator{CosmeticFilterOperator::Kind::CssSelector, "a\\b\n\x01"}),
            R"({"type":"css-selector","arg":"a\\b\n\u0001"})");
}

// A copy exists only for plain hiding rules whose hosts, names or entities alike, are all
// exclusions. An included host, no host part, an action or a scriptlet each rules it out, and the
// copy keeps the original raw line.
TEST(CosmeticFilterGenericCopy, OnlyForExcludeOnlyHidingRules) {
  const auto copy = parse_ok("~a.com,~b.*##.x").generic_copy();
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->is_generic());
  EXPECT_EQ(copy->selector_text(), ".x");
  EXPECT_EQ(copy->raw_line, "~a.com,~b.*##.x");
  EXPECT_FALSE(parse_ok("a.com,~b.com##.x").generic_copy());
  EXPECT_FALSE(parse_ok("##.x").generic_copy());
  EXPECT_FALSE(parse_ok("~a.com##.x:remove()").generic_copy());
  EXPECT_FALSE(parse_ok("~a.com##+js(x)").generic_copy());
}

// Unlike hashes, keeps the given order, since the label functions return ordered sequences.
std::vector<std::uint64_t> seq(std::initializer_list<std::string_view> names) {
  std::vector<std::uint64_t> out;
  for (auto n : names) out.push_back(seahash(n));
  return out;
}

TEST(CosmeticLabelHashes, HostAndEntity) {
  const std::string_view host = "a.b.example.co.uk";
  // start is 4, the length of "a.b.", so the dot inside "example.co.uk" is not split.
  const std::size_t start = host.size() - std::string_view("example.co.uk").size();
  EXPECT_EQ(hostname_label_hashes(host, host.size(), start), seq({"example.co.uk", "b.example.co.uk", host}));
  // With start 0 there is no dot before start, so only the full host is hashed; end 0 yields
  // nothing.
  EXPECT_EQ(hostname_label_hashes("example.com", 11, 0), seq({"example.com"}));
  EXPECT_TRUE(hostname_label_hashes("example.com", 0, 0).empty());
  auto ek = [](const char* name) { return entity_key(seahash(name)); };
  // For "a.b.c.d" with domain "c.d", p lands on the dot after "c". This gives the suffixes "c",
  // "b.c" and "a.b.c", then their entity keys, then "d". "localhost" has no dot, so it gives no
  // hashes.
  EXPECT_EQ(entity_label_hashes("a.b.c.d", "c.d"),
            (std::vector<std::uint64_t>{seahash("c"), seahash("b.c"), seahash("a.b.c"), ek("c"), ek("b.c"), ek("a.b.c"),
                                        seahash("d")}));
  EXPECT_EQ(entity_label_hashes("x.example.co.uk", "example.co.uk"),
            (std::vector<std::uint64_t>{seahash("example"), seahash("x.example"), ek("example"), ek("x.example"),
                                        seahash("co.uk")}));
  EXPECT_TRUE(entity_label_hashes("localhost", "localhost").empty());
}

}  // namespace
}  // namespace filter_engine
