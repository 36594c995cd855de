#include "filter_engine/engine_data.h"

#include <algorithm>
#include <cstdlib>

#include "filter_engine/hash_index.h"
#include "filter_engine/network_builder.h"
#include "filter_engine/network_matchers.h"

namespace filter_engine {

bool verify_engine_buffer(std::span<const std::uint8_t> bytes) {
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  if (!fb::VerifyEngineRootBuffer(verifier)) return false;
  const auto* root = fb::GetEngineRoot(bytes.data());
  // The readers address the buckets by position.
  return root->network_rules()->size() == kBucketCount;
}

EngineData::EngineData(AlignedBuffer buffer) : buffer_(std::move(buffer)) {
  root_ = fb::GetEngineRoot(buffer_.data());
  const auto* hashes = root_->unique_domains_hashes();
  domains_.reserve(hashes->size());
  for (flatbuffers::uoffset_t i = 0; i < hashes->size(); ++i) domains_.emplace(hashes->Get(i), i);

  // About 16 bits per key keeps false hits near 1 in 16 per request token.
  key_bits_.resize(kBucketCount);
  for (std::size_t b = 0; b < kBucketCount; ++b) {
    const auto* list = root_->network_rules()->Get(static_cast<flatbuffers::uoffset_t>(b));
    const auto* index = list->filter_map_index();
    std::uint32_t bits = 64;
    while (bits < (1u << 24) && bits < index->size() * 16u) bits <<= 1;
    KeyBits& k = key_bits_[b];
    k.keys = index->data();
    k.key_count = index->size();
    k.mask = bits - 1;
    k.words.assign(bits / 64, 0);
    for (std::uint32_t key : *index) k.words[(key & k.mask) >> 6] |= std::uint64_t{1} << (key & k.mask & 63);
    // Run starts by the top bits of the key, about one slot per entry.
    std::uint32_t top_bits = 0;
    while (top_bits < 20 && (1u << top_bits) < index->size()) ++top_bits;
    k.shift = 32 - top_bits;
    k.starts.assign((std::size_t{1} << top_bits) + 1, index->size());
    for (std::uint32_t i = index->size(); i-- > 0;) {
      const std::uint64_t slot = top_bits == 0 ? 0 : index->Get(i) >> k.shift;
      k.starts[slot] = i;
    }
    for (std::size_t p = k.starts.size() - 1; p-- > 0;) k.starts[p] = std::min(k.starts[p], k.starts[p + 1]);
    k.masks.reserve(list->filter_map_values()->size());
    k.prefilters.reserve(list->filter_map_values()->size());
    for (const auto* rule : *list->filter_map_values()) {
      k.masks.push_back(rule->mask());
      EntryPrefilter f;
      f.mask = rule->mask();
      f.url_pairs = required_byte_pairs(f.mask, PatternList(rule->patterns()), stored_hostname(*rule));
      if (const auto* include = rule->include_domains()) {
        f.has_include = true;
        for (std::uint32_t p : *include) f.include_bits |= std::uint64_t{1} << (p & 63);
      }
      k.prefilters.push_back(f);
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

const fb::NetworkFilterList* EngineData::bucket(NetworkBucket id) const {
  return root_->network_rules()->Get(static_cast<flatbuffers::uoffset_t>(id));
}

IndexRange EngineData::bucket_key_range(NetworkBucket id, std::uint32_t key) const {
  const KeyBits& k = key_bits_[static_cast<std::size_t>(id)];
  const std::uint32_t bit = key & k.mask;
  if (((k.words[bit >> 6] >> (bit & 63)) & 1) == 0) return {};
  const std::size_t slot = k.shift == 32 ? 0 : key >> k.shift;
  const std::uint32_t* keys = k.keys;
  const std::uint32_t* lo = std::lower_bound(keys + k.starts[slot], keys + k.starts[slot + 1], key);
  const std::uint32_t* hi = lo;
  const std::uint32_t* end = keys + k.key_count;
  while (hi != end && *hi == key) ++hi;
  return {static_cast<std::uint32_t>(lo - keys), static_cast<std::uint32_t>(hi - keys)};
}

std::optional<std::uint32_t> EngineData::domain_position(std::uint64_t domain_hash) const {
  auto it = domains_.find(domain_hash);
  if (it == domains_.end()) return std::nullopt;
  return it->second;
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
