#include "filter_engine/hash_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter_engine/engine_builder.h"
#include "filter_engine/engine_data.h"

namespace filter_engine {
namespace {

// Every stored key must be reachable from its home slot before any free slot
// of its probe sequence; that is all a reader of the stored form relies on.
void expect_probe_invariant(const std::vector<std::string>& slots) {
  for (std::size_t s = 0; s < slots.size(); ++s) {
    if (slots[s].empty()) continue;
    auto found = HashIndex::probe(slots[s], slots.size(),
                                  [&](std::size_t i) { return slots[i].empty() || slots[i] == slots[s]; });
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, s) << "key " << slots[s] << " is not on its own probe path";
  }
}

TEST(HashIndex, GrowsOnThirdFifthAndNinthKeyOnly) {
  HashIndex index;
  EXPECT_EQ(index.capacity(), 4u);
  const std::vector<std::pair<std::string, std::size_t>> steps = {
      {"k1", 4}, {"k2", 4}, {"k3", 8}, {"k4", 8}, {"k5", 16}, {"k6", 16}, {"k7", 16}, {"k8", 16}, {"k9", 32},
  };
  for (const auto& [key, capacity] : steps) {
    index.insert_key(key, false);
    EXPECT_EQ(index.capacity(), capacity) << "after " << key;
  }
  // A key that is already present changes nothing.
  index.insert_key("k9", false);
  index.insert_key("k1", false);
  EXPECT_EQ(index.capacity(), 32u);
  EXPECT_EQ(index.key_count(), 9u);
  expect_probe_invariant(index.slots());
}

TEST(HashIndex, ValuesStayWithTheirKeysAcrossGrowth) {
  HashIndex index;
  index.insert("ad", {})->push_back(".ad > img");
  index.insert("banner", {})->push_back(".banner a");
  // The third key grows the table; the list returned must be its own, in the
  // grown table.
  std::vector<std::string>* third = index.insert("promo", {"first"});
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(index.capacity(), 8u);
  third->push_back(".promo div");
  // An existing key drops the given list and returns its own.
  index.insert("ad", {"dropped"})->push_back(".ad span");

  auto values_of = [&](const std::string& key) { return index.values()[*index.find(key)]; };
  EXPECT_EQ(values_of("ad"), (std::vector<std::string>{".ad > img", ".ad span"}));
  EXPECT_EQ(values_of("banner"), (std::vector<std::string>{".banner a"}));
  EXPECT_EQ(values_of("promo"), (std::vector<std::string>{"first", ".promo div"}));
  EXPECT_FALSE(index.find("absent").has_value());
  expect_probe_invariant(index.slots());
}

TEST(HashIndex, EmptyKeyCannotBeStored) {
  HashIndex index;
  EXPECT_EQ(index.insert("", {"x"}), nullptr);
  EXPECT_FALSE(index.insert_key("", false));
  EXPECT_EQ(index.key_count(), 0u);
  for (const auto& slot : index.slots()) EXPECT_TRUE(slot.empty());
}

TEST(HashIndex, DuplicateInsertGoesToNextFreeSlot) {
  HashIndex index;
  index.insert_key("same", true);
  index.insert_key("same", true);
  std::size_t copies = 0;
  for (const auto& slot : index.slots()) copies += slot == "same";
  EXPECT_EQ(copies, 2u);
}

TEST(HashIndex, StoredSlotsAreFoundByTheReader) {
  // Many keys force collisions and several doublings; the reader over the
  // written vector must find exactly what the builder holds.
  HashIndex index;
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) keys.push_back("class-" + std::to_string(i * 7919));
  for (const auto& key : keys) index.insert_key(key, false);
  expect_probe_invariant(index.slots());

  EngineFlatBuilder builder;
  auto& fbb = builder.fbb();
  const HashIndex copy = index;
  auto slots = builder.write_strings(index.take_slots());
  fbb.Finish(slots);
  auto* stored = flatbuffers::GetRoot<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>>(
      fbb.GetBufferPointer());
  ASSERT_EQ(stored->size(), copy.capacity());
  for (const auto& key : keys) {
    auto slot = hash_index_find(stored, key);
    ASSERT_TRUE(slot.has_value()) << key;
    EXPECT_EQ(*slot, *copy.find(key));
  }
  EXPECT_FALSE(hash_index_find(stored, "class-1").has_value());
  EXPECT_FALSE(hash_index_find(stored, "").has_value());
}

}  // namespace
}  // namespace filter_engine
