/*
 * Stores string keys in an open-addressed table, with a list of strings for each slot kept in the
 * parallel values_ vector. An empty string marks a free slot, which is why empty keys are refused
 * and find treats them as absent. Each lookup and insert asks probe for the first slot from the
 * key's hash that is free or holds the key. Every insert that adds a key calls grow_if_needed,
 * which doubles the table whenever the keys outnumber half its slots.
 */
#include "filter_engine/hash_index.h"

#include <stdexcept>

#include "filter_engine/fxhash.h"

namespace filter_engine {
std::uint64_t HashIndex::hash(std::string_view key) { return fxhash_str(key); }

HashIndex::HashIndex() : slots_(kInitialCapacity), values_(kInitialCapacity) {}

std::size_t HashIndex::free_or_equal_slot(std::string_view key) const {
  auto slot = probe(key, slots_.size(), [&](std::size_t s) { return slots_[s].empty() || slots_[s] == key; });
  // The table is never more than half full, so a free slot is always reached.
  if (!slot) throw std::logic_error("hash index has no free slot");
  return *slot;
}

std::size_t HashIndex::free_slot(std::string_view key) const {
  auto slot = probe(key, slots_.size(), [&](std::size_t s) { return slots_[s].empty(); });
  if (!slot) throw std::logic_error("hash index has no free slot");
  return *slot;
}

std::optional<std::size_t> HashIndex::find(std::string_view key) const {
  if (key.empty()) return std::nullopt;
  const std::size_t slot = free_or_equal_slot(key);
  if (slots_[slot].empty()) return std::nullopt;
  return slot;
}

void HashIndex::grow_if_needed() {
  // The table grows once keys pass half the slots. From 4 slots, the third key gives 6 > 4 and the
  // table doubles to 8; the fifth key gives 10 > 8 and it doubles to 16.
  if (slots_.size() >= 2 * key_count_) return;
  std::vector<std::string> old_slots = std::move(slots_);
  std::vector<std::vector<std::string>> old_values = std::move(values_);
  slots_.assign(old_slots.size() * 2, std::string());
  values_.assign(old_slots.size() * 2, std::vector<std::string>());
  for (std::size_t i = 0; i < old_slots.size(); ++i) {
    if (old_slots[i].empty()) continue;
    // Old keys are placed by free slot alone, which skips string comparisons and keeps duplicate
    // copies that insert_key stored.
    const std::size_t slot = free_slot(old_slots[i]);
    slots_[slot] = std::move(old_slots[i]);
    values_[slot] = std::move(old_values[i]);
  }
}

std::vector<std::string>* HashIndex::insert(std::string key, std::vector<std::string> values) {
  if (key.empty()) return nullptr;
  std::size_t slot = free_or_equal_slot(key);
  if (!slots_[slot].empty()) return &values_[slot];
  slots_[slot] = key;
  values_[slot] = std::move(values);
  ++key_count_;
  grow_if_needed();
  // Growth may have moved the key, so its slot is looked up again rather than reusing slot.
  return &values_[*find(key)];
}

bool HashIndex::insert_key(std::string key, bool allow_duplicate) {
  if (key.empty()) return false;
  // With allow_duplicate the slot is always free, so a second copy of the key is stored and
  // counted.
  const std::size_t slot = allow_duplicate ? free_slot(key) : free_or_equal_slot(key);
  if (!slots_[slot].empty()) return true;
  slots_[slot] = std::move(key);
  ++key_count_;
  grow_if_needed();
  return true;
}

}  // namespace filter_engine
