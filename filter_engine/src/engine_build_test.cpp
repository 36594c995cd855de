// Engine compilation: bucket placement, badfilter, token choice, fusing and
// the stored layout, checked on the dump of real builds.
#include <gtest/gtest.h>

#include "fixture_lists_test_support.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "filter_engine/engine_builder.h"
#include "filter_engine/engine_data.h"
#include "filter_engine/engine_dump.h"
#include "filter_engine/filter_engine.h"
#include "filter_engine/flatbuffers_assert.h"
#include "filter_engine/network_builder.h"
#include "filter_engine/seahash.h"

namespace filter_engine {
namespace {

// Low 32 bits of the token's SeaHash, the width of the keys stored in filter_map_index.
std::uint32_t key_of(std::string_view token) { return static_cast<std::uint32_t>(seahash(token)); }

// Parses lines with the default list options into a debug set, as every build here uses.
FilterSet parse_set(const std::vector<std::string>& lines) {
  FilterSet set(/*debug=*/true);
  set.add_filters(lines, ListParseOptions{});
  return set;
}

// Index 0 of the result variant is the built buffer; any other alternative fails the test and
// returns null, so callers assert the pointer.
std::shared_ptr<const EngineData> build(const std::vector<std::string>& lines, bool optimize = true) {
  FilterSet set = parse_set(lines);
  auto built = build_engine_buffer(std::move(set), optimize, EngineFlatBuilder::kMaxBufferSize);
  EXPECT_EQ(built.index(), 0u);
  if (built.index() != 0) return nullptr;
  AlignedBuffer buffer = std::move(std::get<0>(built));
  // Every successful build must also pass the verifier before it is wrapped.
  EXPECT_TRUE(verify_engine_buffer(buffer.bytes()));
  return EngineData::create(std::move(buffer));
}

// (bucket, rule text) of every stored entry, in stored order.
std::vector<std::pair<int, std::string>> placements(const EngineData& data) {
  // Each stored entry gives its bucket number and rule text.
  std::vector<std::pair<int, std::string>> out;
  for (const auto& e : dump_network_rules(data)) out.emplace_back(e.bucket, e.rule);
  return out;
}

// Even an empty build writes every table: eight bucket lists and four slots for each class and id
// table, all empty, in an 8-byte-aligned buffer.
TEST(EngineBuild, EmptyEngineLayout) {
  auto data = build({});
  ASSERT_TRUE(data);
  const auto& root = data->root();
  ASSERT_EQ(root.network_rules()->size(), 8u);
  for (const auto* list : *root.network_rules()) {
    EXPECT_EQ(list->filter_map_index()->size(), 0u);
    EXPECT_EQ(list->filter_map_values()->size(), 0u);
  }
  EXPECT_EQ(root.unique_domains_hashes()->size(), 0u);
  const auto& c = data->cosmetic_filters();
  for (const auto* slots : {c.simple_class_rules(), c.simple_id_rules(), c.complex_class_rules_index(),
                            c.complex_id_rules_index()}) {
    ASSERT_EQ(slots->size(), 4u);
    for (const auto* s : *slots) EXPECT_EQ(s->size(), 0u);
  }
  ASSERT_EQ(c.complex_class_rules_values()->size(), 4u);
  for (const auto* v : *c.complex_class_rules_values()) EXPECT_EQ(v->data()->size(), 0u);
  EXPECT_EQ(c.misc_generic_selectors()->size(), 0u);
  EXPECT_EQ(c.hostname_hide_index()->size(), 0u);
  EXPECT_EQ(c.hostname_hide_values()->size(), 0u);
  EXPECT_EQ(c.hostname_inject_script_index()->size(), 0u);
  EXPECT_EQ(c.hostname_index()->size(), 0u);
  EXPECT_EQ(c.hostname_values()->size(), 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data->buffer().data()) % 8, 0u);
}

TEST(EngineBuild, FieldSlotsAreFixed) {
  // Readers address fields by slot; a reordered schema would silently break
  // them.
  static_assert(fb::EngineRoot::VT_NETWORK_RULES == 4 && fb::EngineRoot::VT_COSMETIC_FILTERS == 8);
  static_assert(fb::NetworkFilterList::VT_FILTER_MAP_INDEX == 4 && fb::NetworkFilterList::VT_FILTER_MAP_VALUES == 6);
  static_assert(fb::FlatNetworkFilter::VT_MASK == 4 && fb::FlatNetworkFilter::VT_PATTERNS == 10 &&
                fb::FlatNetworkFilter::VT_RAW_LINE == 18);
  static_assert(fb::FlatCosmeticFilters::VT_SIMPLE_CLASS_RULES == 4 &&
                fb::FlatCosmeticFilters::VT_HOSTNAME_HIDE_INDEX == 18 &&
                fb::FlatCosmeticFilters::VT_HOSTNAME_VALUES == 28);
  static_assert(fb::HostnameSpecificRules::VT_UNHIDE == 4 &&
                fb::HostnameSpecificRules::VT_PROCEDURAL_ACTION_EXCEPTION == 10);
  // The checks above run at compile time; this only gives the test a body.
  SUCCEED();
}

// The cases show the bucket numbers: 0 csp, 1 exceptions, 2 important, 3 redirects, 4 removeparam,
// 5 plain filters, 6 generichide, 7 tagged rules.
TEST(EngineBuild, BucketPlacement) {
  struct Case {
    std::string rule;
    std::set<int> buckets;
  };
  const std::vector<Case> cases = {
      {"||a.com^$csp=script-src 'none'", {0}},
      {"@@||a.com^$csp=script-src 'none'", {0}},  // csp wins over the exception
      {"@@||a.com^", {1}},
      {"||a.com^$important", {2}},
      {"||a.com^$redirect-rule=noop.js", {3}},  // redirect that does not block
      {"||a.com^$redirect=noop.js", {3, 5}},
      {"@@||a.com^$redirect-rule=noop.js", {1, 3}},
      {"||a.com^$redirect=noop.js,important", {2, 3}},
      {"||a.com^$removeparam=utm", {4}},
      {"||a.com^$removeparam=utm,important", {4}},
      {"@@||a.com^$generichide", {6}},
      {"||a.com^", {5}},
      {"||a.com^$tag=social", {7}},
  };
  for (const auto& c : cases) {
    auto data = build({c.rule});
    ASSERT_TRUE(data);
    std::set<int> got;
    // Each stored entry carries the text of its own rule; one rule can be stored in several
    // buckets, as "$redirect=" is in 3 and 5.
    for (const auto& [bucket, text] : placements(*data)) {
      EXPECT_EQ(text, c.rule);
      got.insert(bucket);
    }
    EXPECT_EQ(got, c.buckets) << c.rule;
  }
}

TEST(EngineBuild, BadfilterRemovesItsRuleAndItself) {
  // "||b.com^$badfilter" has no target and is dropped as well; "||c.com^$script" has no badfilter
  // and stays.
  auto data = build({"||a.com^", "||a.com^$badfilter", "||b.com^$badfilter", "||c.com^", "||c.com^$script"});
  ASSERT_TRUE(data);
  // A badfilter that differs in an option does not cancel the plain rule.
  auto data2 = build({"||d.com^", "||d.com^$script,badfilter"});
  ASSERT_TRUE(data2);
  std::vector<std::string> kept;
  for (const auto& [bucket, text] : placements(*data)) kept.push_back(text);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"||c.com^", "||c.com^$script"}));
  // Only the plain rule is left, in bucket 5; the unmatched badfilter is not stored either.
  EXPECT_EQ(placements(*data2), (std::vector<std::pair<int, std::string>>{{5, "||d.com^"}}));
}

TEST(EngineBuild, TokenChoicePrefersUnusedThenRareTokens) {
  struct Case {
    std::vector<std::string> rules;  // one bucket, in order
    std::vector<std::string> keys;   // the token each rule is filed under
  };
  const std::vector<Case> cases = {
      // Of two unused tokens the first is taken.
      // (The last token of an unanchored pattern is never a key: "x" below.)
      {{"/alpha/beta/x"}, {"alpha"}},
      // Later rules avoid tokens already used in the bucket.
      {{"/alpha/beta/x", "/alpha/gamma/x", "/alpha/gamma/beta/x"}, {"alpha", "gamma", "beta"}},
      // Seeded words only as a last resort, and the 36 common words before
      // the four very common ones.
      {{"/com/ads/zeta/x"}, {"zeta"}},
      {{"/com/ads/x"}, {"ads"}},
      {{"/www/com/x"}, {"www"}},
  };
  for (const auto& c : cases) {
    // Without optimisation no rules are fused, so each rule keeps its own key.
    auto data = build(c.rules, /*optimize=*/false);
    ASSERT_TRUE(data);
    std::map<std::string, std::uint32_t> key_by_rule;
    // Maps rule text to the 32-bit key it was filed under.
    for (const auto& e : dump_network_rules(*data)) key_by_rule[e.rule] = e.key;
    for (std::size_t i = 0; i < c.rules.size(); ++i)
      EXPECT_EQ(key_by_rule[c.rules[i]], key_of(c.keys[i])) << c.rules[i];
  }
}

TEST(EngineBuild, HistogramSeedsAndLeastUsedToken) {
  // The seeds are 40 words; the test above says 36 are common and four very common.
  TokenHistogram h = seed_token_histogram(0);
  EXPECT_EQ(h.size(), 40u);
  EXPECT_EQ(h.count(key_of("https")), TokenHistogram::kVeryCommon);
  EXPECT_EQ(h.count(key_of("googleapis")), TokenHistogram::kCommon);
  EXPECT_EQ(h.count(key_of("x")), 0u);
  // A list of zero hashes only: the least used token is then 0.
  const std::vector<std::uint64_t> none = {0, 0};
  EXPECT_EQ(least_used_token(h, none), 0u);
  count_token(h, key_of("x"));
  count_token(h, key_of("y"));
  count_token(h, key_of("y"));
  // "y" has been counted twice and "x" once, so "x" is chosen.
  const std::vector<std::uint64_t> xy = {0, seahash("y"), seahash("x")};
  EXPECT_EQ(least_used_token(h, xy), seahash("x"));
  // Ties keep the earlier token.
  count_token(h, key_of("x"));
  // Now both are counted twice; on a tie the earlier "y" wins.
  EXPECT_EQ(least_used_token(h, xy), seahash("y"));
}

// Both tables start small and grow as a large list fills them: what was
// put in before a growth must still be found after it.
TEST(EngineBuild, HistogramKeepsCountsAcrossGrowth) {
  TokenHistogram h = seed_token_histogram(0);
  // Key k is counted k % 5 + 1 times, e.g. key 7 three times; the multiplier is odd, so the 3000
  // products are distinct 32-bit keys.
  for (std::uint32_t key = 1; key <= 3000; ++key)
    for (std::uint32_t times = 0; times < key % 5 + 1; ++times) count_token(h, key * 2654435761u);
  // Seeds and new keys together, none lost or merged by the growth.
  EXPECT_EQ(h.size(), 40u + 3000u);
  for (std::uint32_t key = 1; key <= 3000; ++key) ASSERT_EQ(h.count(key * 2654435761u), key % 5 + 1) << key;
  // Seed counts survive the growth unchanged.
  EXPECT_EQ(h.count(key_of("https")), TokenHistogram::kVeryCommon);
  EXPECT_EQ(h.count(key_of("googleapis")), TokenHistogram::kCommon);
}

TEST(EngineBuild, DomainPositionsInFirstUseOrderAcrossGrowth) {
  EngineFlatBuilder builder;
  std::vector<std::uint64_t> hashes;
  for (std::uint64_t i = 0; i < 5000; ++i) hashes.push_back(seahash("host" + std::to_string(i) + ".example"));
  // domain_index hands out positions in first-use order, 0, 1, 2 and so on.
  for (std::uint32_t i = 0; i < hashes.size(); ++i) ASSERT_EQ(builder.domain_index(hashes[i]), i);
  // Asking again returns the same positions and adds nothing.
  for (std::uint32_t i = 0; i < hashes.size(); ++i) ASSERT_EQ(builder.domain_index(hashes[i]), i);
  EXPECT_EQ(builder.unique_domains_hashes(), hashes);
}

TEST(EngineBuild, DomainTokenRuleIsStoredOnceUnderEachDomain) {
  // A rule with no pattern but a domain list is filed under each included domain.
  auto data = build({"$script,domain=a.com|b.com"});
  ASSERT_TRUE(data);
  auto entries = dump_network_rules(*data);
  ASSERT_EQ(entries.size(), 2u);
  std::set<std::uint32_t> keys = {entries[0].key, entries[1].key};
  // Each key is the low 32 bits of one domain's hash.
  EXPECT_EQ(keys, (std::set<std::uint32_t>{key_of("a.com"), key_of("b.com")}));
  // Both entries point at one stored rule table.
  EXPECT_EQ(engine_sizes(*data).distinct_rule_tables, 1u);
}

TEST(EngineBuild, RuleWithoutTokensGoesUnderKeyZero) {
  // Neither rule has a token that can be used as a key, so both go under key 0.
  auto data = build({"||x^", "foo"});
  ASSERT_TRUE(data);
  for (const auto& e : dump_network_rules(*data)) EXPECT_EQ(e.key, 0u) << e.rule;
}

// Entries of bucket 5 (or `bucket`) as (rule text, patterns).
std::vector<std::pair<std::string, std::vector<std::string>>> bucket_rules(const EngineData& data, int bucket = 5) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& e : dump_network_rules(data))
    if (e.bucket == bucket) out.emplace_back(e.rule, e.patterns);
  return out;
}

TEST(EngineBuild, EqualMasksUnderOneTokenFuse) {
  auto data = build({"foo", "bar", "baz"});
  ASSERT_TRUE(data);
  using Rules = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // Same key and same mask: the three become one entry whose text joins the members with " <+> "
  // and whose patterns list holds each member's pattern.
  EXPECT_EQ(bucket_rules(*data), (Rules{{"foo <+> bar <+> baz", {"foo", "bar", "baz"}}}));
  // Bucket 5 holds that single fused entry.
  EXPECT_EQ(engine_sizes(*data).bucket_entries[5], 1u);
}

TEST(EngineBuild, FusingCases) {
  using Rules = std::vector<std::pair<std::string, std::vector<std::string>>>;
  struct Case {
    const char* what;
    std::vector<std::string> rules;
    int bucket;
    Rules expected;  // in stored order (ascending rule id within the key)
  };
  // Stored order is ascending rule id, the SeaHash of an entry's first member, so the expectations
  // are sorted the same way instead of fixing hash values by hand.
  auto by_id = [](Rules rules, const std::vector<std::string>& id_texts) {
    // Sort expected entries by the id (SeaHash of the text) of their first member.
    std::vector<std::pair<std::uint64_t, std::pair<std::string, std::vector<std::string>>>> keyed;
    for (std::size_t i = 0; i < rules.size(); ++i) keyed.emplace_back(seahash(id_texts[i]), rules[i]);
    // Stable, so entries with equal ids keep the written order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Rules out;
    for (auto& k : keyed) out.push_back(k.second);
    return out;
  };
  const std::vector<Case> cases = {
      {"masks that differ stay apart",
       {"foo$script", "bar", "baz$script"},
       5,
       by_id({{"foo$script <+> baz$script", {"foo", "baz"}}, {"bar", {"bar"}}}, {"foo$script", "bar"})},
      {"an empty member empties the fused pattern",
       {"qux$script,third-party", "$script,third-party"},
       5,
       {{"qux$script,third-party <+> $script,third-party", {}}}},
      {"different tags never fuse",
       {"foo$tag=a", "bar$tag=b", "baz$tag=a"},
       7,
       by_id({{"foo$tag=a <+> baz$tag=a", {"foo", "baz"}}, {"bar$tag=b", {"bar"}}}, {"foo$tag=a", "bar$tag=b"})},
      {"domain rules are never fused",
       {"foo$domain=x.com", "bar$domain=x.com"},
       5,
       {{"foo$domain=x.com", {"foo"}}, {"bar$domain=x.com", {"bar"}}}},
      {"exceptions fuse too",
       {"@@foo", "@@bar"},
       1,
       {{"@@foo <+> @@bar", {"foo", "bar"}}}},
      {"removeparam rules are never fused",
       {"foo$removeparam=a", "bar$removeparam=a"},
       4,
       {{"foo$removeparam=a", {"foo"}}, {"bar$removeparam=a", {"bar"}}}},
  };
  // The bucket is given per case because tags, exceptions and removeparam rules sit outside bucket
  // 5.
  for (const auto& c : cases) {
    auto data = build(c.rules);
    ASSERT_TRUE(data);
    EXPECT_EQ(bucket_rules(*data, c.bucket), c.expected) << c.what;
  }
}

TEST(EngineBuild, WithoutOptimisationNothingFuses) {
  auto data = build({"foo", "bar", "baz"}, /*optimize=*/false);
  ASSERT_TRUE(data);
  using Rules = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // Each rule stays its own entry with its own one-pattern list.
  EXPECT_EQ(bucket_rules(*data), (Rules{{"foo", {"foo"}}, {"bar", {"bar"}}, {"baz", {"baz"}}}));
}

TEST(EngineBuild, BuildsAreByteForByteReproducible) {
  std::vector<std::string> rules;
  for (int i = 0; i < 200; ++i) {
    // e.g. i = 1 gives "ad1$script,third-party" and i = 3 gives "ad3$script", so many rules share
    // a pattern and a mask and can fuse.
    rules.push_back("ad" + std::to_string(i % 7) + "$script" + (i % 3 ? ",third-party" : ""));
    // e.g. i = 7 gives "/x2/y7$image".
    rules.push_back("/x" + std::to_string(i % 5) + "/y" + std::to_string(i) + "$image");
    // e.g. i = 5 gives "t5$tag=t1", four tags in all.
    rules.push_back("t" + std::to_string(i) + "$tag=t" + std::to_string(i % 4));
  }
  auto a = build(rules);
  auto b = build(rules);
  ASSERT_TRUE(a && b);
  // Sizes are checked first, so the three-iterator std::equal below cannot read past b's end.
  ASSERT_EQ(a->buffer().size(), b->buffer().size());
  EXPECT_TRUE(std::equal(a->buffer().bytes().begin(), a->buffer().bytes().end(), b->buffer().bytes().begin()));
}

TEST(EngineBuild, OneKeyKeepsImmediateRulesBeforeFusedOnes) {
  // "||a.com^" cannot be fused and is written at once; the two plain rules
  // filed under the same token are fused afterwards.
  auto data = build({"/track/x1$image", "||track.com^", "/track/x2$image"}, true);
  ASSERT_TRUE(data);
  std::vector<std::string> under_track;
  for (const auto& e : dump_network_rules(*data))
    if (e.key == key_of("track")) under_track.push_back(e.rule);
  // Under one key the rule that cannot be fused comes first, the fused pair after it.
  EXPECT_EQ(under_track, (std::vector<std::string>{"||track.com^", "/track/x1$image <+> /track/x2$image"}));
}

// Stored-form probes on hand-made rules.

bool has_field(const void* table, flatbuffers::voffset_t field) {
  // CheckField is true only when the table's vtable stores the field; a field left at its default
  // is not written, and a reader then gets that default.
  return reinterpret_cast<const flatbuffers::Table*>(table)->CheckField(field);
}

TEST(StoredNetworkFilter, FieldsAndDomainPositions) {
  EngineFlatBuilder builder;
  NetworkFilter zero;
  // All-zero mask and no other field set: nothing of this filter should be stored.
  zero.mask = 0;
  NetworkFilter first;
  // The repeated 30 must be stored once; first use numbers the domains 30 -> 0, 10 -> 1, and the
  // exclusion 20 -> 2.
  first.include_domains = std::vector<std::uint64_t>{30, 10, 30};
  first.exclude_domains = std::vector<std::uint64_t>{20};
  first.pattern = FilterPattern::single("ad");
  NetworkFilter second;
  // Reuses domains already numbered, so no new positions are added.
  second.include_domains = std::vector<std::uint64_t>{20, 10};
  second.pattern = FilterPattern::alternatives({"a", "b"});
  second.raw_line = "raw";
  NetworkFilter empty_list;
  // Set but empty, unlike the unset lists of the other filters.
  empty_list.include_domains = std::vector<std::uint64_t>{};

  // A braced list is evaluated left to right, so the filters are written, and their domains
  // numbered, in this order.
  IndexPairs pairs = {{7, builder.write_network_filter(zero)},
                      {3, builder.write_network_filter(first)},
                      {7, builder.write_network_filter(second)},
                      {3, builder.write_network_filter(empty_list)}};
  std::vector<flatbuffers::Offset<fb::NetworkFilterList>> lists(8);
  // The pairs are stored sorted by key, ties in the order given: first and empty_list under 3,
  // zero and second under 7.
  lists[0] = builder.write_index_pairs(std::move(pairs));
  // The other seven buckets are empty but must exist.
  for (int i = 1; i < 8; ++i) lists[i] = builder.write_index_pairs({});
  auto network = builder.fbb().CreateVector(lists);
  HashIndex h1, h2, h3, h4;
  auto cosmetic = fb::CreateFlatCosmeticFilters(
      builder.fbb(), builder.write_strings(h1.take_slots()), builder.write_strings(h2.take_slots()),
      builder.write_strings({}), builder.write_hash_index(std::move(h3)).first,
      builder.write_hash_index(HashIndex()).second, builder.write_hash_index(std::move(h4)).first,
      builder.write_hash_index(HashIndex()).second, builder.fbb().CreateVector(std::vector<std::uint64_t>{}),
      builder.write_strings({}), builder.fbb().CreateVector(std::vector<std::uint64_t>{}), builder.write_strings({}),
      builder.write_hostname_rules({}).first, builder.write_hostname_rules({}).second);
  // Ties the network lists and cosmetic tables into one root buffer.
  AlignedBuffer buffer = builder.finish(network, cosmetic);
  ASSERT_TRUE(verify_engine_buffer(buffer.bytes()));
  auto data = EngineData::create(std::move(buffer));

  // Domain positions in first-use order: 30 -> 0, 10 -> 1, 20 -> 2.
  const auto* domains = data->root().unique_domains_hashes();
  EXPECT_EQ(std::vector<std::uint64_t>(domains->begin(), domains->end()), (std::vector<std::uint64_t>{30, 10, 20}));
  EXPECT_EQ(data->domain_position(20), 2u);
  // A hash no rule used has no position.
  EXPECT_FALSE(data->domain_position(99).has_value());

  // The Csp bucket is list 0, where the pairs were written.
  const auto* list = data->bucket(NetworkBucket::Csp);
  const auto* keys = list->filter_map_index();
  EXPECT_EQ(std::vector<std::uint32_t>(keys->begin(), keys->end()), (std::vector<std::uint32_t>{3, 3, 7, 7}));
  const auto* r_first = list->filter_map_values()->Get(0);
  const auto* r_empty_list = list->filter_map_values()->Get(1);
  const auto* r_zero = list->filter_map_values()->Get(2);
  const auto* r_second = list->filter_map_values()->Get(3);

  EXPECT_FALSE(has_field(r_zero, fb::FlatNetworkFilter::VT_MASK));
  // The absent mask reads back as 0, the schema default.
  EXPECT_EQ(r_zero->mask(), 0u);
  for (auto field : {fb::FlatNetworkFilter::VT_INCLUDE_DOMAINS, fb::FlatNetworkFilter::VT_EXCLUDE_DOMAINS,
                     fb::FlatNetworkFilter::VT_PATTERNS, fb::FlatNetworkFilter::VT_OPTION_VALUE,
                     fb::FlatNetworkFilter::VT_HOSTNAME, fb::FlatNetworkFilter::VT_TAG,
                     fb::FlatNetworkFilter::VT_RAW_LINE})
    EXPECT_FALSE(has_field(r_zero, field)) << field;

  auto positions = [](const flatbuffers::Vector<std::uint32_t>* v) {
    return std::vector<std::uint32_t>(v->begin(), v->end());
  };
  EXPECT_EQ(positions(r_first->include_domains()), (std::vector<std::uint32_t>{0, 1}));  // sorted, no repeat
  EXPECT_EQ(positions(r_first->exclude_domains()), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(positions(r_second->include_domains()), (std::vector<std::uint32_t>{1, 2}));  // shared positions
  EXPECT_EQ(r_first->mask(), NetworkFilterMask::DEFAULT);
  ASSERT_TRUE(r_second->patterns());
  EXPECT_EQ(r_second->patterns()->size(), 2u);
  EXPECT_EQ(r_second->raw_line()->str(), "raw");
  // A present but empty list is stored as an empty vector, not left out.
  ASSERT_TRUE(r_empty_list->include_domains());
  EXPECT_EQ(r_empty_list->include_domains()->size(), 0u);
  // A filter with no pattern stores no patterns field.
  EXPECT_FALSE(r_empty_list->patterns());

  auto range = equal_key_range(keys, 7);
  // The run of key 7 starts at position 2 and holds two entries.
  EXPECT_EQ(range.first, 2u);
  EXPECT_EQ(range.size(), 2u);
  EXPECT_TRUE(equal_key_range(keys, 5).empty());
  // A key between the stored ones and one past the last both give an empty run.
  EXPECT_TRUE(equal_key_range(keys, 8).empty());
}

// 300 host rules do not fit in 4096 bytes, so the build reports BufferLimit rather than a buffer.
TEST(EngineBuild, BufferLimitFailsTheBuild) {
  std::vector<std::string> rules;
  for (int i = 0; i < 300; ++i) rules.push_back("||host" + std::to_string(i) + ".example.com^");
  EngineBuildOptions options;
  options.buffer_size_limit = 4096;
  auto built = FilterEngine::from_filter_set(parse_set(rules), true, options);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind, EngineBuildFailure::Kind::BufferLimit);

  // The same rules build and verify under the builder's maximum size.
  options.buffer_size_limit = EngineFlatBuilder::kMaxBufferSize;
  auto unlimited = FilterEngine::from_filter_set(parse_set(rules), true, options);
  ASSERT_TRUE(unlimited);
  EXPECT_TRUE(verify_engine_buffer(unlimited.value().data().buffer().bytes()));
}

// FlatBuffers check failures are routed to a FlatBuffersAssertion exception, so a bad build
// surfaces as an error instead of ending the process.
TEST(EngineBuild, FlatBuffersChecksThrowInsteadOfAborting) {
  EngineFlatBuilder builder;
  fb::NetworkFilterListBuilder list(builder.fbb());
  // Both fields are required; finishing without them is a failed check.
  EXPECT_THROW(list.Finish(), FlatBuffersAssertion);
}

TEST(FilterEngine, FreshEngineState) {
  auto built = FilterEngine::from_filter_set(parse_set({"||a.com^$redirect=noop.js", "a.com##+js(noop)"}), true);
  ASSERT_TRUE(built);
  FilterEngine engine = std::move(built.value());
  EXPECT_TRUE(verify_engine_buffer(engine.data().buffer().bytes()));
  // A new engine has no tags enabled and no regex compiled yet.
  EXPECT_TRUE(engine.blocker_state().enabled_tags.empty());
  EXPECT_EQ(engine.blocker_state().regex_manager.compiled_regex_count(), 0u);
  // The blocker state reads the engine's own data, not a copy.
  EXPECT_EQ(engine.blocker_state().data.get(), &engine.data());
  // The redirect rule names noop.js, but the engine's own resource storage is empty.
  EXPECT_FALSE(engine.resources().get_redirect_resource("noop.js").has_value());

  FilterEngine empty;
  // A default-constructed engine has data with no network rules.
  EXPECT_EQ(dump_network_rules(empty.data()).size(), 0u);
}

TEST(AlignedBuffer, CopiesBytesToAnEightByteBoundary) {
  std::vector<std::uint8_t> bytes(37);
  // Distinct byte values, so a shifted or partial copy would not compare equal.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  for (std::size_t shift = 0; shift < 8; ++shift) {
    // Sources at every misalignment give an aligned copy of the same bytes.
    std::vector<std::uint8_t> source(shift, 0xEE);
    source.insert(source.end(), bytes.begin(), bytes.end());
    AlignedBuffer buffer = AlignedBuffer::from_bytes(std::span(source).subspan(shift));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % 8, 0u);
    // The aligned start lies less than 8 bytes into the buffer's own storage.
    EXPECT_LT(buffer.start_offset(), 8u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buffer.bytes().begin(), buffer.bytes().end()));
  }
  // An empty source gives an empty buffer.
  EXPECT_EQ(AlignedBuffer::from_bytes({}).size(), 0u);
}

}  // namespace
}  // namespace filter_engine

namespace filter_engine {
namespace {

// A buffer of the engine's schema with the given lengths of the vectors that
// the readers index in pairs.
struct PairedLengths {
  // Keys and rules of bucket 5; every other bucket gets none.
  std::size_t filter_keys = 0, filters = 0;
  // Host hide hash keys and their selector strings.
  std::size_t hide_keys = 0, hides = 0;
  // Host hash keys and their host rule records.
  std::size_t host_keys = 0, hosts = 0;
  // Class keys and their selector lists.
  std::size_t class_keys = 0, class_lists = 0;
};

// Built with a plain FlatBufferBuilder rather than the engine builder, so paired vectors can be
// given lengths that disagree.
flatbuffers::DetachedBuffer engine_with_lengths(const PairedLengths& n) {
  flatbuffers::FlatBufferBuilder fbb;
  auto strings = [&](std::size_t count) {
    // All entries share one offset to the same "x" string.
    std::vector<flatbuffers::Offset<flatbuffers::String>> v(count, fbb.CreateString("x"));
    return fbb.CreateVector(v);
  };
  auto hashes = [&](std::size_t count) {
    std::vector<std::uint64_t> v(count);
    // Ascending hashes 0, 1, 2 and so on.
    for (std::size_t i = 0; i < count; ++i) v[i] = i;
    return fbb.CreateVector(v);
  };
  std::vector<flatbuffers::Offset<fb::NetworkFilterList>> lists;
  for (std::size_t b = 0; b < 8; ++b) {
    const std::size_t keys = b == 5 ? n.filter_keys : 0, filters = b == 5 ? n.filters : 0;
    // Every key is 7, so the keys are sorted.
    std::vector<std::uint32_t> index(keys, 7);
    // All entries point at one filter table.
    std::vector<flatbuffers::Offset<fb::FlatNetworkFilter>> values(filters, fb::CreateFlatNetworkFilter(fbb, 0xFFFFFFFF));
    lists.push_back(fb::CreateNetworkFilterList(fbb, fbb.CreateVector(index), fbb.CreateVector(values)));
  }
  auto rules = fbb.CreateVector(lists);
  std::vector<flatbuffers::Offset<fb::StringVector>> class_lists(n.class_lists, fb::CreateStringVector(fbb, strings(1)));
  std::vector<flatbuffers::Offset<fb::HostnameSpecificRules>> hosts(
      n.hosts, fb::CreateHostnameSpecificRules(fbb, strings(1)));
  auto cosmetic = fb::CreateFlatCosmeticFilters(
      fbb, strings(4), strings(4), strings(0), strings(n.class_keys), fbb.CreateVector(class_lists), strings(0),
      fbb.CreateVector(std::vector<flatbuffers::Offset<fb::StringVector>>{}), hashes(n.hide_keys), strings(n.hides),
      hashes(0), strings(0), hashes(n.host_keys), fbb.CreateVector(hosts));
  // The domain hash list is empty.
  fbb.Finish(fb::CreateEngineRoot(fbb, rules, hashes(0), cosmetic));
  return fbb.Release();
}

// A buffer that is not the builder's own is refused before any reader
// trusts it: cut short, or with key and value vectors of unequal length
// (well-formed FlatBuffers, but the readers would index past the shorter).
TEST(EngineBuild, VerifierRefusesBrokenBuffers) {
  // Views a detached buffer as the byte span the verifier takes.
  auto bytes = [](const flatbuffers::DetachedBuffer& b) { return std::span<const std::uint8_t>(b.data(), b.size()); };
  // Every key vector matches its value vector in length, so this must verify.
  const auto sound = engine_with_lengths({2, 2, 3, 3, 1, 1, 4, 4});
  ASSERT_TRUE(verify_engine_buffer(bytes(sound)));
  // A big list set refers to more than a million tables.
  const auto big = engine_with_lengths({1'100'000, 1'100'000, 0, 0, 0, 0, 0, 0});
  // Passing shows any table-count limit of the verifier admits more than 1.1 million filter
  // tables.
  EXPECT_TRUE(verify_engine_buffer(bytes(big)));
  // Each case gives one pair of vectors unequal lengths.
  const PairedLengths broken[] = {
      {3, 1, 0, 0, 0, 0, 0, 0},  // more keys than rules in a bucket
      {1, 3, 0, 0, 0, 0, 0, 0},
      {0, 0, 4, 1, 0, 0, 0, 0},  // host hide keys without their selectors
      {0, 0, 0, 0, 2, 0, 0, 0},  // host records
      {0, 0, 0, 0, 0, 0, 8, 2},  // class slots and their lists
  };
  for (const auto& n : broken) {
    const auto b = engine_with_lengths(n);
    // Only the first three lengths are printed; the case is otherwise identified by the others
    // being zero.
    EXPECT_FALSE(verify_engine_buffer(bytes(b))) << n.filter_keys << " " << n.filters << " " << n.hide_keys;
  }

  // A real build with network, host and generic cosmetic rules as the source for the cut copies.
  auto data = build({"||ads.example^", "/banner/*$image", "example.org##.ad", "##div.sponsor"});
  ASSERT_TRUE(data);
  const auto whole = data->buffer().bytes();
  // Every strict prefix, from zero bytes up to one short of the whole, must be refused.
  for (std::size_t size = 0; size < whole.size(); ++size) {
    std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_FALSE(verify_engine_buffer(cut)) << "cut to " << size << " of " << whole.size() << " bytes";
  }
}

TEST(EngineBuild, WholeFixtureSetCompilesAndVerifies) {
  const char* lists[] = {"easylist.txt",       "easyprivacy.txt",     "malware_url_blocklist.txt",
                         "ublock_badware.txt", "ublock_filters.txt",  "ublock_privacy.txt"};
  FilterSet set(/*debug=*/true);
  for (const char* name : lists) {
    FE_FIXTURE_LIST(text, name);
    set.add_filters(split_list_lines(text), ListParseOptions{});
  }
  // Counted before the set is moved into the build.
  const std::size_t network = set.network_filters.size();
  auto built = FilterEngine::from_filter_set(std::move(set), true);
  ASSERT_TRUE(built);
  const EngineData& data = built.value().data();
  EXPECT_TRUE(verify_engine_buffer(data.buffer().bytes()));
  // Every rule but badfilter pairs and non-blocking redirects is listed;
  // fusing makes the filters bucket shorter than its input.
  const EngineSizes sizes = engine_sizes(data);
  // More than half remain, since fusing merges many filters but each key and mask group becomes at
  // least one entry.
  EXPECT_GT(sizes.bucket_entries[5], network / 2);
  // Keys are ascending in every bucket, and the parallel vectors agree.
  for (const auto* list : *data.root().network_rules()) {
    // equal_key_range relies on this order.
    EXPECT_TRUE(std::is_sorted(list->filter_map_index()->begin(), list->filter_map_index()->end()));
    // Keys and values are read at the same positions, so the lengths must agree.
    EXPECT_EQ(list->filter_map_index()->size(), list->filter_map_values()->size());
  }
}

}  // namespace
}  // namespace filter_engine
