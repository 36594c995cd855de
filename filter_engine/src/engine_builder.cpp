/*
 * Serializes a filter engine into one FlatBuffers buffer: callers write filters, index lists,
 * string lists and host tables here and pass the returned offsets to finish, which assembles the
 * root. Domain hashes from include and exclude lists are deduplicated into one table, and filters
 * store positions into it rather than hashes. Strings can be interned once and referenced by
 * StringRef, and every empty string shares one stored copy. Most writers check the growing buffer
 * against the size limit and throw BufferLimitExceeded once it is passed.
 */
#include "filter_engine/engine_builder.h"

#include <algorithm>

#include "filter_engine/network_filter.h"

namespace filter_engine {

// The first allocation is the expected size held between 1024 bytes and the limit, so an expected
// size of 100 starts at 1024; the limit itself is capped at kMaxBufferSize.
EngineFlatBuilder::EngineFlatBuilder(std::size_t size_limit, std::size_t expected_size)
    : fbb_(std::clamp<std::size_t>(expected_size, 1024, std::min(size_limit, kMaxBufferSize))),
      size_limit_(std::min(size_limit, kMaxBufferSize)) {}

void EngineFlatBuilder::check_size() const {
  // Compares the bytes already written, so it fires only after a write has grown the buffer past
  // the limit.
  if (fbb_.GetSize() > size_limit_) throw BufferLimitExceeded("engine buffer would pass its size limit");
}

// Returns the hash's position in unique_domains_, appending it when new, so positions follow first
// appearance and never change. Lookup is linear probing over a power-of-two table, where a
// position_plus_one of zero marks an empty slot.
std::uint32_t EngineFlatBuilder::domain_index(std::uint64_t hash) {
  if (domain_slots_.empty()) domain_slots_.assign(1024, DomainSlot{});
  std::size_t slot = domain_slot_of(hash);
  const std::size_t mask = domain_slots_.size() - 1;
  while (domain_slots_[slot].position_plus_one != 0) {
    if (domain_slots_[slot].hash == hash) return domain_slots_[slot].position_plus_one - 1;
    slot = (slot + 1) & mask;
  }
  const auto position = static_cast<std::uint32_t>(unique_domains_.size());
  unique_domains_.push_back(hash);
  // Keeps the table at most half full: the 513th distinct hash gives 1026 > 1024 and doubles it to
  // 2048.
  if (unique_domains_.size() * 2 > domain_slots_.size()) {
    // Twice the size, every known hash placed again (the new one with them).
    domain_slots_.assign(domain_slots_.size() * 2, DomainSlot{});
    const std::size_t grown_mask = domain_slots_.size() - 1;
    for (std::uint32_t p = 0; p < unique_domains_.size(); ++p) {
      std::size_t s = domain_slot_of(unique_domains_[p]);
      while (domain_slots_[s].position_plus_one != 0) s = (s + 1) & grown_mask;
      domain_slots_[s] = DomainSlot{unique_domains_[p], p + 1};
    }
    // The rehash has already placed the new hash, so the slot probed before growing is stale and
    // must not be written.
    return position;
  }
  domain_slots_[slot] = DomainSlot{hash, position + 1};
  return position;
}

// A repeated text returns the StringRef of its first call, which is its index in interned_ and
// resolves through string_at.
StringRef EngineFlatBuilder::intern_string(std::string_view text) {
  auto it = interned_index_.find(text);
  if (it != interned_index_.end()) return it->second;
  const auto ref = static_cast<StringRef>(interned_.size());
  interned_.push_back(fbb_.CreateString(text.data(), text.size()));
  interned_index_.emplace(std::string(text), ref);
  return ref;
}

flatbuffers::Offset<flatbuffers::String> EngineFlatBuilder::empty_string() {
  if (!has_empty_string_) {
    empty_string_ = fbb_.CreateString("", 0);
    has_empty_string_ = true;
  }
  return empty_string_;
}

flatbuffers::Offset<flatbuffers::String> EngineFlatBuilder::string_at(StringRef ref) {
  // kEmptyStringRef and any ref not returned by intern_string both resolve to the shared empty
  // string.
  if (ref == kEmptyStringRef || ref >= interned_.size()) return empty_string();
  return interned_[ref];
}

// Hashes A, B, A at positions 3, 0, 3 are stored as [0, 3]. No size check here;
// write_network_filter checks after the whole filter.
flatbuffers::Offset<flatbuffers::Vector<std::uint32_t>> EngineFlatBuilder::write_domain_list(
    const std::vector<std::uint64_t>& hashes) {
  std::vector<std::uint32_t> positions;
  positions.reserve(hashes.size());
  for (std::uint64_t h : hashes) positions.push_back(domain_index(h));
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  return fbb_.CreateVector(positions);
}

NetworkFilterOffset EngineFlatBuilder::write_network_filter(const NetworkFilter& filter) {
  // FlatBuffers needs children built before the table that points to them, so every string and
  // vector comes first; offsets left default stay zero and their fields are left out.
  flatbuffers::Offset<flatbuffers::Vector<std::uint32_t>> include, exclude;
  if (filter.include_domains) include = write_domain_list(*filter.include_domains);
  if (filter.exclude_domains) exclude = write_domain_list(*filter.exclude_domains);
  flatbuffers::Offset<flatbuffers::String> option_value, hostname, tag, raw_line;
  if (filter.option_value) option_value = fbb_.CreateString(*filter.option_value);
  // A "||" rule always gets its host part, empty when it has none, so the
  // matcher never meets a host-anchored rule without one.
  if (filter.hostname)
    hostname = fbb_.CreateString(*filter.hostname);
  else if (filter.is_hostname_anchor())
    hostname = fbb_.CreateString("");
  if (filter.tag) tag = fbb_.CreateString(*filter.tag);
  StringVectorOffset patterns;
  if (!filter.pattern.is_empty() && !filter.pattern.texts.empty()) {
    std::vector<flatbuffers::Offset<flatbuffers::String>> texts;
    texts.reserve(filter.pattern.texts.size());
    for (const auto& text : filter.pattern.texts) texts.push_back(fbb_.CreateString(text));
    patterns = fbb_.CreateVector(texts);
  }
  if (filter.raw_line) raw_line = fbb_.CreateString(*filter.raw_line);
  auto offset = fb::CreateFlatNetworkFilter(fbb_, filter.mask, include, exclude, patterns, option_value, hostname,
                                            tag, raw_line);
  check_size();
  return offset;
}

// The stable sort keeps rules with equal keys in their given order; keys and values go out as two
// vectors of equal length, one index addressing both.
flatbuffers::Offset<fb::NetworkFilterList> EngineFlatBuilder::write_index_pairs(IndexPairs pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::uint32_t> keys;
  std::vector<NetworkFilterOffset> values;
  keys.reserve(pairs.size());
  values.reserve(pairs.size());
  for (const auto& [key, offset] : pairs) {
    keys.push_back(key);
    values.push_back(offset);
  }
  auto index = fbb_.CreateVector(keys);
  auto filters = fbb_.CreateVector(values);
  auto list = fb::CreateNetworkFilterList(fbb_, index, filters);
  check_size();
  return list;
}

// Points at interned strings instead of writing new ones; no size check here, so callers such as
// write_hostname_rules check afterwards.
StringVectorOffset EngineFlatBuilder::write_string_refs(const std::vector<StringRef>& refs) {
  std::vector<flatbuffers::Offset<flatbuffers::String>> offsets;
  offsets.reserve(refs.size());
  for (StringRef ref : refs) offsets.push_back(string_at(ref));
  return fbb_.CreateVector(offsets);
}

StringVectorOffset EngineFlatBuilder::write_strings(const std::vector<std::string>& texts) {
  std::vector<flatbuffers::Offset<flatbuffers::String>> offsets;
  offsets.reserve(texts.size());
  for (const auto& text : texts) offsets.push_back(text.empty() ? empty_string() : fbb_.CreateString(text));
  auto out = fbb_.CreateVector(offsets);
  check_size();
  return out;
}

StringVectorOffset EngineFlatBuilder::write_sorted_strings(const std::set<std::string>& texts) {
  // std::set orders std::string by bytes (char_traits compare as unsigned).
  return write_strings(std::vector<std::string>(texts.begin(), texts.end()));
}

// Slot positions are kept as they are, and an empty key becomes the shared empty string, which
// hash_index_find reads as an unused slot. Each slot's values become a StringVector table at the
// same position.
std::pair<StringVectorOffset, flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::StringVector>>>>
EngineFlatBuilder::write_hash_index(HashIndex index) {
  std::vector<std::string> slots = index.take_slots();
  std::vector<std::vector<std::string>> values = index.take_values();
  std::vector<flatbuffers::Offset<flatbuffers::String>> keys;
  keys.reserve(slots.size());
  for (const auto& key : slots) keys.push_back(key.empty() ? empty_string() : fbb_.CreateString(key));
  std::vector<flatbuffers::Offset<fb::StringVector>> lists;
  lists.reserve(values.size());
  for (const auto& list : values) lists.push_back(fb::CreateStringVector(fbb_, write_strings(list)));
  auto key_vector = fbb_.CreateVector(keys);
  auto value_vector = fbb_.CreateVector(lists);
  check_size();
  return {key_vector, value_vector};
}

std::pair<flatbuffers::Offset<flatbuffers::Vector<std::uint64_t>>,
          flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::HostnameSpecificRules>>>>
EngineFlatBuilder::write_hostname_rules(std::unordered_map<std::uint64_t, HostnameRuleRefs> rules) {
  std::vector<std::pair<std::uint64_t, HostnameRuleRefs>> entries(std::make_move_iterator(rules.begin()),
                                                                  std::make_move_iterator(rules.end()));
  // Sorting gives an ascending hash vector parallel to the tables, which a binary search such as
  // equal_key_range can read; map keys are unique, so no hash repeats.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::uint64_t> hashes;
  std::vector<flatbuffers::Offset<fb::HostnameSpecificRules>> tables;
  hashes.reserve(entries.size());
  tables.reserve(entries.size());
  for (const auto& [hash, lists] : entries) {
    // An empty list is left out of the table rather than written as an empty vector.
    auto optional_list = [&](const std::vector<StringRef>& refs) {
      return refs.empty() ? StringVectorOffset() : write_string_refs(refs);
    };
    auto unhide = optional_list(lists.unhide);
    auto uninject = optional_list(lists.uninject_script);
    auto procedural = optional_list(lists.procedural_action);
    auto procedural_exception = optional_list(lists.procedural_action_exception);
    hashes.push_back(hash);
    tables.push_back(fb::CreateHostnameSpecificRules(fbb_, unhide, uninject, procedural, procedural_exception));
  }
  auto index = fbb_.CreateVector(hashes);
  auto values = fbb_.CreateVector(tables);
  check_size();
  return {index, values};
}

// Must be the last call: the domain table is written here because filter writes may still add
// hashes to it, and after Finish the buffer is complete.
AlignedBuffer EngineFlatBuilder::finish(
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::NetworkFilterList>>> network_rules,
    flatbuffers::Offset<fb::FlatCosmeticFilters> cosmetic_filters) {
  auto domains = fbb_.CreateVector(unique_domains_);
  auto root = fb::CreateEngineRoot(fbb_, network_rules, domains, cosmetic_filters);
  fbb_.Finish(root);
  check_size();
  return AlignedBuffer::from_bytes(fbb_.GetBufferSpan());
}

}  // namespace filter_engine
