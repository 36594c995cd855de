#include "filter_engine/engine_data.h"

#include <algorithm>
#include <cstdlib>

#include "filter_engine/hash_index.h"
#include "filter_engine/network_builder.h"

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
    k.mask = bits - 1;
    k.words.assign(bits / 64, 0);
    for (std::uint32_t key : *index) k.words[(key & k.mask) >> 6] |= std::uint64_t{1} << (key & k.mask & 63);
    k.masks.reserve(list->filter_map_values()->size());
    for (const auto* rule : *list->filter_map_values()) k.masks.push_back(rule->mask());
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
