#include "filter_engine/engine_data.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "filter_engine/hash_index.h"
#include "filter_engine/network_builder.h"
#include "filter_engine/network_matchers.h"

namespace filter_engine {

namespace {

template <typename A, typename B>
bool same_length(const flatbuffers::Vector<A>* a, const flatbuffers::Vector<B>* b) {
  return a->size() == b->size();
}

}  // namespace

bool verify_engine_buffer(std::span<const std::uint8_t> bytes) {
  // The Verifier's default cap of a million tables (it counts a table once
  // per reference) guards against buffers of unknown origin; a large list
  // set goes past it, and debug builds would then refuse their own engine.
  flatbuffers::Verifier verifier(bytes.data(), bytes.size(), 64, std::numeric_limits<flatbuffers::uoffset_t>::max());
  if (!fb::VerifyEngineRootBuffer(verifier)) return false;
  const auto* root = fb::GetEngineRoot(bytes.data());
  // The readers address the buckets by position, and read each key vector
  // and its values vector (and the arrays EngineData derives from the
  // values) with one index: a pair of unequal length would let them read
  // past the shorter one, which the Verifier does not check.
  if (root->network_rules()->size() != kBucketCount) return false;
  for (const auto* list : *root->network_rules())
    if (!same_length(list->filter_map_index(), list->filter_map_values())) return false;
  const auto* c = root->cosmetic_filters();
  return same_length(c->complex_class_rules_index(), c->complex_class_rules_values()) &&
         same_length(c->complex_id_rules_index(), c->complex_id_rules_values()) &&
         same_length(c->hostname_hide_index(), c->hostname_hide_values()) &&
         same_length(c->hostname_inject_script_index(), c->hostname_inject_script_values()) &&
         same_length(c->hostname_index(), c->hostname_values());
}

EngineData::EngineData(AlignedBuffer buffer) : buffer_(std::move(buffer)) {
  root_ = fb::GetEngineRoot(buffer_.data());
  const auto* hashes = root_->unique_domains_hashes();
  std::size_t domain_slots = 16;
  while (domain_slots < 2 * static_cast<std::size_t>(hashes->size())) domain_slots <<= 1;
  domain_slots_.assign(domain_slots, DomainSlot{});
  domain_slot_mask_ = domain_slots - 1;
  for (flatbuffers::uoffset_t i = 0; i < hashes->size(); ++i) {
    const std::uint64_t hash = hashes->Get(i);
    std::size_t slot = domain_slot_of(hash);
    // A hash listed twice keeps its first position.
    while (domain_slots_[slot].position_plus_one != 0 && domain_slots_[slot].hash != hash)
      slot = (slot + 1) & domain_slot_mask_;
    if (domain_slots_[slot].position_plus_one == 0) domain_slots_[slot] = DomainSlot{hash, i + 1};
  }

  for (std::size_t b = 0; b < kBucketCount; ++b)
    buckets_.push_back(root_->network_rules()->Get(static_cast<flatbuffers::uoffset_t>(b)));
  // About 16 bits per key keeps false hits near 1 in 16 per request token.
  key_bits_.resize(kBucketCount);
  for (std::size_t b = 0; b < kBucketCount; ++b) {
    const auto* list = root_->network_rules()->Get(static_cast<flatbuffers::uoffset_t>(b));
    const auto* index = list->filter_map_index();
    std::uint32_t bits = 64;
    while (bits < (1u << 24) && bits < index->size() * 16u) bits <<= 1;
    KeyBits& k = key_bits_[b];
    k.mask = bits - 1;
    k.words.assign(bits / 64, 0);
    for (std::uint32_t key : *index) k.words[(key & k.mask) >> 6] |= std::uint64_t{1} << (key & k.mask & 63);
    // The entries are sorted by key, the rules lie in the buffer in the
    // order they were written: read in entry order, nearly every rule of a
    // large list is a cache miss. So they are read in buffer order and
    // their figures put in their entries' places.
    const auto* values = list->filter_map_values();
    std::vector<std::pair<const fb::FlatNetworkFilter*, std::uint32_t>> in_buffer_order;
    in_buffer_order.reserve(values->size());
    for (flatbuffers::uoffset_t i = 0; i < values->size(); ++i) in_buffer_order.emplace_back(values->Get(i), i);
    std::sort(in_buffer_order.begin(), in_buffer_order.end());
    k.masks.assign(values->size(), 0);
    k.prefilters.assign(values->size(), EntryPrefilter{});
    for (const auto& [rule, entry] : in_buffer_order) {
      k.masks[entry] = rule->mask();
      EntryPrefilter f;
      RequiredPairs pairs = required_byte_pairs(rule->mask(), PatternList(rule->patterns()), stored_hostname(*rule));
      f.url_pairs = pairs.common;
      // More alternatives than the count holds: keep only the common pairs.
      if (!pairs.alternatives.empty() && pairs.alternatives.size() <= UINT16_MAX) {
        f.alternatives_first = static_cast<std::uint32_t>(k.pattern_pairs.size());
        f.alternatives_count = static_cast<std::uint16_t>(pairs.alternatives.size());
        k.pattern_pairs.insert(k.pattern_pairs.end(), pairs.alternatives.begin(), pairs.alternatives.end());
      }
      if (const auto* include = rule->include_domains()) {
        f.has_include = true;
        for (std::uint32_t p : *include) f.include_bits |= std::uint64_t{1} << (p & 63);
      }
      k.prefilters[entry] = f;
    }
    // One slot per run of equal keys in an open-addressing table at most
    // half full, so that a key present in the bucket costs one probe
    // (usually one cache line) instead of a search over the index.
    std::uint32_t runs = 0;
    for (std::uint32_t i = 0; i < index->size(); ++i) runs += i == 0 || index->Get(i) != index->Get(i - 1);
    std::uint32_t slots = 1;
    while (slots < 2 * runs) slots <<= 1;
    k.run_slots.assign(slots, KeyRun{});
    k.run_slot_mask = slots - 1;
    for (std::uint32_t first = 0; first < index->size();) {
      const std::uint32_t key = index->Get(first);
      std::uint32_t last = first + 1;
      while (last < index->size() && index->Get(last) == key) ++last;
      std::uint32_t slot = run_slot_of(key) & k.run_slot_mask;
      while (k.run_slots[slot].last != 0) slot = (slot + 1) & k.run_slot_mask;
      std::uint32_t mask_bits = 0;
      if (last - first >= kLongRun) {
        mask_bits = static_cast<std::uint32_t>(k.run_bits.size()) + 1;
        for (std::uint32_t group = first; group < last; group += 64) {
          const std::size_t at = k.run_bits.size();
          k.run_bits.resize(at + kMaskBits, 0);
          for (std::uint32_t i = group; i < last && i < group + 64; ++i)
            for (std::size_t b = 0; b < kMaskBits; ++b)
              if ((k.masks[i] >> b) & 1) k.run_bits[at + b] |= std::uint64_t{1} << (i - group);
        }
      }
      k.run_slots[slot] = KeyRun{key, first, last, mask_bits};
      first = last;
    }
  }
}

std::shared_ptr<const EngineData> EngineData::create(AlignedBuffer buffer) {
  if (reinterpret_cast<std::uintptr_t>(buffer.data()) % AlignedBuffer::kAlignment != 0) std::abort();
#ifndef NDEBUG
  if (!verify_engine_buffer(buffer.bytes())) std::abort();
#endif
  return std::shared_ptr<const EngineData>(new EngineData(std::move(buffer)));
}


namespace {

template <typename T>
IndexRange key_range(const flatbuffers::Vector<T>* index, T key) {
  if (index == nullptr || index->size() == 0) return {};
  const T* first = index->data();
  const T* last = first + index->size();
  // Stored little-endian; this engine only runs on little-endian hosts
  // (FlatBuffers checks that), so the vector can be searched as it lies.
  const T* lo = std::lower_bound(first, last, key);
  const T* hi = lo;
  while (hi != last && *hi == key) ++hi;
  return {static_cast<std::uint32_t>(lo - first), static_cast<std::uint32_t>(hi - first)};
}

}  // namespace

IndexRange equal_key_range(const flatbuffers::Vector<std::uint32_t>* index, std::uint32_t key) {
  return key_range(index, key);
}

IndexRange equal_key_range(const flatbuffers::Vector<std::uint64_t>* index, std::uint64_t key) {
  return key_range(index, key);
}

std::optional<std::uint32_t> hash_index_find(
    const flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>* slots, std::string_view key) {
  if (slots == nullptr || key.empty()) return std::nullopt;
  auto slot = HashIndex::probe(key, slots->size(), [&](std::size_t s) {
    const auto* text = slots->Get(static_cast<flatbuffers::uoffset_t>(s));
    return text->size() == 0 || text->string_view() == key;
  });
  if (!slot || slots->Get(static_cast<flatbuffers::uoffset_t>(*slot))->size() == 0) return std::nullopt;
  return static_cast<std::uint32_t>(*slot);
}

}  // namespace filter_engine
