/*
 * Tests how cosmetic rules are keyed and filed into the cache builder's tables, and how those
 * tables read back once written. The first two tests cover the free helpers selector_key and the
 * hex byte pair. The CosmeticFiling fixture parses rule lines, feeds them to a
 * CosmeticCacheBuilder tied to an EngineFlatBuilder and inspects its in-memory tables; one of its
 * tests then writes the cache, finishes the buffer and reads it back through EngineData. The last
 * test builds a whole FilterEngine from a FilterSet and searches the finished tables.
 */
#include "filter_engine/cosmetic_cache_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter_engine/cosmetic_filter_utils.h"
#include "filter_engine/engine_data.h"
#include "filter_engine/filter_engine.h"
#include "filter_engine/seahash.h"

namespace filter_engine {
namespace {

// Parses with debug off. A rejected line records a test failure but still returns a default
// filter, so the calling test keeps running and reports its own mismatches.
CosmeticFilter parse(const std::string& line, std::uint8_t permission = 0) {
  auto r = CosmeticFilter::parse(line, false, permission);
  EXPECT_TRUE(r.ok()) << line;
  return r.ok() ? r.value() : CosmeticFilter{};
}

// The key is the leading class or id name, keeping its "." or "#" and with CSS escapes decoded. A
// selector that does not start with such a name has no key, and neither does one whose escape
// gives a surrogate or a code point past Unicode.
TEST(SelectorKey, Table) {
  struct Case {
    std::string selector;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {".ad", ".ad"},
      {".ad > img", ".ad"},
      {"#main", "#main"},
      {".ad.x", ".ad"},  // the key stops at the second "."
      {".a-b_c", ".a-b_c"},
      {"div.ad", std::nullopt},
      {".", std::nullopt},
      {"#\xC3\xA9t\xC3\xA9 span", "#\xC3\xA9t\xC3\xA9"},  // non-ASCII word characters
      {".\\31 23", ".123"},                               // hexadecimal escape with its blank
      {".\\31 23 x", ".123"},
      {".a\\:b", ".a:b"},       // escaped character
      {".\\31x", ".31x"},       // no blank: "\3" is the character 3
      {".\\D800 x", std::nullopt},  // a surrogate
      {".\\110000 x", std::nullopt},  // beyond Unicode
      {".\\1F600 a", ".\xF0\x9F\x98\x80" "a"},  // the blank ends the escape, "a" continues the name
  };
  for (const auto& c : cases) EXPECT_EQ(selector_key(c.selector), c.key) << c.selector;
}

// Hex digits are lowercase both ways. split_hex_byte reads the last two characters; when they are
// not lowercase hex, or the text is shorter than two characters, it gives byte 0 and an empty
// rest, as "abc1F" and "a" show.
TEST(HexByte, AppendAndSplit) {
  EXPECT_EQ(append_hex_byte("x", 0), "x00");
  EXPECT_EQ(append_hex_byte("x", 255), "xff");
  EXPECT_EQ(append_hex_byte("", 0x1f), "1f");
  struct Case {
    std::string text;
    std::uint8_t byte;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"a", 0, ""}, {"abcq", 0, ""}, {"abc1f", 31, "abc"}, {"abc1F", 0, ""}, {"ff", 255, ""},
  };
  for (const auto& c : cases) {
    auto [byte, rest] = split_hex_byte(c.text);
    EXPECT_EQ(byte, c.byte) << c.text;
    EXPECT_EQ(rest, c.rest) << c.text;
  }
}

class CosmeticFiling : public testing::Test {
 protected:
  // Declared before cache because members are built in declaration order and cache is constructed
  // from builder.
  EngineFlatBuilder builder;
  CosmeticCacheBuilder cache{builder};

  void add(const std::string& line, std::uint8_t permission = 0) { cache.add(parse(line, permission)); }
  static bool has(const HashIndex& index, const std::string& key) { return index.find(key).has_value(); }
  std::vector<std::string> complex(const HashIndex& index, const std::string& key) {
    auto slot = index.find(key);
    return slot ? index.values()[*slot] : std::vector<std::string>{};
  }
};

// A selector that is just its key goes to a simple table, stored under the name without "." or
// "#". One with more after the key goes to a complex table, in the order added. One with no key
// goes to the misc set, where the duplicate "div.ad" collapses. The surrogate rule lands in none
// of them.
TEST_F(CosmeticFiling, GenericSelectorsBySelectorKey) {
  add("##.ad");
  add("##.ad > img");
  add("###main");
  add("##div.ad");
  add("##div.ad");
  add("##.ad.x");
  add("##.a-b_c");
  add("##.\\31 23");
  add("##.\\D800 x");
  add("###main .x");
  EXPECT_TRUE(has(cache.simple_class_rules(), "ad"));
  EXPECT_TRUE(has(cache.simple_class_rules(), "a-b_c"));
  EXPECT_TRUE(has(cache.simple_id_rules(), "main"));
  EXPECT_EQ(complex(cache.complex_class_rules(), "ad"), (std::vector<std::string>{".ad > img", ".ad.x"}));
  EXPECT_EQ(complex(cache.complex_class_rules(), "123"), (std::vector<std::string>{".\\31 23"}));
  EXPECT_EQ(complex(cache.complex_id_rules(), "main"), (std::vector<std::string>{"#main .x"}));
  EXPECT_EQ(cache.misc_generic_selectors(), (std::set<std::string>{"div.ad"}));
  EXPECT_EQ(cache.simple_class_rules().key_count(), 2u);  // the surrogate rule is dropped
  EXPECT_EQ(cache.complex_class_rules().key_count(), 2u);
  EXPECT_TRUE(cache.hostname_hide().empty());
}

// Each host of a hiding rule gives one (host hash, selector) entry, in the order added, so the
// two-host rule adds two. Plain hiding on hosts creates no record in hostname_rules.
TEST_F(CosmeticFiling, HostRulesShareOneStringPerRule) {
  add("h.com##.banner");
  add("h.com,k.com##.promo");
  ASSERT_EQ(cache.hostname_hide().size(), 3u);
  const auto& hide = cache.hostname_hide();
  EXPECT_EQ(hide[0].first, seahash("h.com"));
  EXPECT_EQ(hide[1].first, seahash("h.com"));
  EXPECT_EQ(hide[2].first, seahash("k.com"));
  EXPECT_NE(hide[0].second, hide[1].second);
  EXPECT_EQ(hide[1].second, hide[2].second);  // one interned string for both hosts
  EXPECT_TRUE(cache.hostname_rules().empty());
}

// A rule that only excludes hosts hides on every other page, so it is filed as generic. The
// excluded host gets an unhide entry that cancels it there, and no hostname_hide entry.
TEST_F(CosmeticFiling, ExcludedOnlyRuleIsAlsoGenericAndUnhiddenThere) {
  add("~h.com##.ad");
  EXPECT_TRUE(has(cache.simple_class_rules(), "ad"));
  ASSERT_EQ(cache.hostname_rules().count(seahash("h.com")), 1u);
  EXPECT_EQ(cache.hostname_rules().at(seahash("h.com")).unhide.size(), 1u);
  EXPECT_TRUE(cache.hostname_hide().empty());
}

// Exceptions become unhide and uninject_script entries on the named host. The :style and :remove
// rules become procedural actions on h, and the action rule's excluded host k.com gets a
// procedural_action_exception.
TEST_F(CosmeticFiling, ExceptionsScriptletsAndActions) {
  add("h.com#@#.ad");
  add("h.com##+js(set-constant, a, 1)", 0);
  add("k.com##+js(noop)", 255);
  add("h.com#@#+js(noop)");
  add("h.com##.x:style(color: red)");
  add("h.com,~k.com##.y:remove()");
  const auto h = seahash("h.com");
  const auto k = seahash("k.com");
  const auto& rules = cache.hostname_rules();
  ASSERT_EQ(rules.count(h), 1u);
  EXPECT_EQ(rules.at(h).unhide.size(), 1u);
  EXPECT_EQ(rules.at(h).uninject_script.size(), 1u);
  EXPECT_EQ(rules.at(h).procedural_action.size(), 2u);
  ASSERT_EQ(rules.count(k), 1u);
  EXPECT_EQ(rules.at(k).procedural_action_exception.size(), 1u);

  // Scriptlet texts carry the permission byte as two hex digits.
  ASSERT_EQ(cache.hostname_inject_script().size(), 2u);
  // write consumes the cache, so cache must not be used after this call. Eight empty network lists
  // are built because finish takes them together with the cosmetic table.
  auto finished_values = [&]() {
    auto table = std::move(cache).write();
    auto network = builder.fbb().CreateVector(std::vector<flatbuffers::Offset<fb::NetworkFilterList>>(
        8, builder.write_index_pairs({})));
    AlignedBuffer bytes = builder.finish(network, table);
    EXPECT_TRUE(verify_engine_buffer(bytes.bytes()));
    return EngineData::create(std::move(bytes));
  };
  auto data = finished_values();
  const auto& c = data->cosmetic_filters();
  std::vector<std::pair<std::uint64_t, std::string>> inject;
  for (flatbuffers::uoffset_t i = 0; i < c.hostname_inject_script_index()->size(); ++i)
    inject.emplace_back(c.hostname_inject_script_index()->Get(i), c.hostname_inject_script_values()->Get(i)->str());
  // Permission 0 appends "00" and 255 appends "ff" to the scriptlet text. The read-back index must
  // equal this sorted copy, so its entries come out ordered by host hash.
  std::vector<std::pair<std::uint64_t, std::string>> expected = {{h, "set-constant, a, 100"}, {k, "noopff"}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(inject, expected);

  // All per-host lists of h live in one record, found through its key range. The procedural action
  // is stored as JSON naming the selector and the action with its argument.
  auto slot = equal_key_range(c.hostname_index(), h);
  ASSERT_EQ(slot.size(), 1u);
  const auto* record = c.hostname_values()->Get(slot.first);
  ASSERT_TRUE(record->procedural_action());
  EXPECT_EQ(record->procedural_action()->Get(0)->str(),
            R"({"selector":[{"type":"css-selector","arg":".x"}],"action":{"type":"style","arg":"color: red"}})");
  EXPECT_EQ(record->uninject_script()->Get(0)->str(), "noop");
  EXPECT_EQ(record->unhide()->Get(0)->str(), ".ad");
  EXPECT_FALSE(record->procedural_action_exception());  // empty lists are left out
}

// Runs the full path from rule lines through FilterEngine::from_filter_set. Misc selectors come
// out sorted, and hostname_hide_index is sorted, so equal_key_range finds a.com even though it was
// added after z.com.
TEST(CosmeticTables, WrittenTablesAreSortedAndSearchable) {
  FilterSet set(false);
  std::vector<std::string> lines = {"##.ad", "##.banner", "##.promo", "##.ad > img", "###top", "##div.z",
                                    "##a[href]", "z.com##.q", "a.com##.q", "m.com##.r"};
  set.add_filters(lines, {});
  auto built = FilterEngine::from_filter_set(std::move(set), true);
  ASSERT_TRUE(built);
  EXPECT_TRUE(verify_engine_buffer(built.value().data().buffer().bytes()));
  const auto& c = built.value().data().cosmetic_filters();
  EXPECT_EQ(c.simple_class_rules()->size(), 8u);  // three keys grew the table once
  for (const char* key : {"ad", "banner", "promo"}) EXPECT_TRUE(hash_index_find(c.simple_class_rules(), key)) << key;
  EXPECT_FALSE(hash_index_find(c.simple_class_rules(), "top"));
  EXPECT_TRUE(hash_index_find(c.simple_id_rules(), "top"));
  auto slot = hash_index_find(c.complex_class_rules_index(), "ad");
  ASSERT_TRUE(slot);
  EXPECT_EQ(c.complex_class_rules_values()->Get(*slot)->data()->Get(0)->str(), ".ad > img");
  std::vector<std::string> misc;
  for (const auto* s : *c.misc_generic_selectors()) misc.push_back(s->str());
  EXPECT_EQ(misc, (std::vector<std::string>{"a[href]", "div.z"}));
  const auto* hide = c.hostname_hide_index();
  EXPECT_TRUE(std::is_sorted(hide->begin(), hide->end()));
  auto range = equal_key_range(hide, seahash("a.com"));
  ASSERT_EQ(range.size(), 1u);
  EXPECT_EQ(c.hostname_hide_values()->Get(range.first)->str(), ".q");
}

}  // namespace
}  // namespace filter_engine
