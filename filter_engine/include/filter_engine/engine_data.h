// The finished engine buffer and the read side of its layout.
//
// `EngineData` owns the aligned bytes and the map from each domain hash to
// its position in unique_domains_hashes (the positions that the rules'
// include/exclude lists hold). It is shared read-only by every part of an
// engine. The helpers below find things in the stored tables without
// decoding them: the rules under a token key, host entries by hash, and a
// class or id in a stored hash index.
//
//   const fb::NetworkFilterList* list = data->bucket(NetworkBucket::Filters);
//   for (auto i : equal_key_range(list->filter_map_index(), key))
//     const fb::FlatNetworkFilter* rule = list->filter_map_values()->Get(i);
//   std::uint64_t position = data->position_of(rule);   // regex cache key
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "filter_engine/aligned_buffer.h"
#include "filter_engine/byte_pair_set.h"
#include "filter_engine/fb_network_filter_generated.h"

namespace filter_engine {

enum class NetworkBucket : std::uint8_t;

// True when the bytes are a well-formed engine buffer (FlatBuffers Verifier).
bool verify_engine_buffer(std::span<const std::uint8_t> bytes);

// What a check can test of a stored entry without reading the rule from
// the buffer, beyond its mask (bucket_masks), kept parallel to a bucket's
// entries (derived at load, not stored): the byte pairs every URL it
// matches holds, its include-domain positions folded into 64 bits (bit
// p % 64 for each p), and for a rule of several patterns the pairs of each
// one (a range of the bucket's pattern_pairs; empty when not used). 32
// bytes, so that an entry never straddles two cache lines.
struct alignas(32) EntryPrefilter {
  BytePairSet url_pairs;
  std::uint64_t include_bits = 0;
  std::uint32_t alternatives_first = 0;
  std::uint16_t alternatives_count = 0;
  bool has_include = false;  // the rule lists include domains (maybe none)
};
static_assert(sizeof(EntryPrefilter) == 32);

// Index range [first, last) of the entries equal to `key` in an ascending
// index vector (lower-bound search, then the run of equal keys).
struct IndexRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;  // one past the final entry

  struct Iterator {
    std::uint32_t i;
    std::uint32_t operator*() const { return i; }
    Iterator& operator++() {
      ++i;
      return *this;
    }
    bool operator!=(const Iterator& o) const { return i != o.i; }
  };
  Iterator begin() const { return {first}; }
  Iterator end() const { return {last}; }
  bool empty() const { return first == last; }
  std::uint32_t size() const { return last - first; }
};

class EngineData {
  // The entries [first, last) of the bucket filed under `key`; a long run
  // has mask bits at run_bits[bits - 1] (0: none, see kLongRun).
  struct KeyRun {
    std::uint32_t key = 0;
    std::uint32_t first = 0;
    std::uint32_t last = 0;  // 0 marks a free slot
    std::uint32_t bits = 0;
  };
  // Keys are hash values already, but their low bits also index the bit
  // set: the table slot mixes them again so that the two do not correlate.
  static std::uint32_t run_slot_of(std::uint32_t key) { return (key * 0x9E3779B1u) >> 7; }

 public:
  // Takes the buffer over and builds the domain map. The buffer must come
  // from EngineFlatBuilder::finish; debug builds verify it (and abort when
  // it fails), release builds read it in place.
  static std::shared_ptr<const EngineData> create(AlignedBuffer buffer);

  const fb::EngineRoot& root() const { return *root_; }
  const AlignedBuffer& buffer() const { return buffer_; }
  // Looked up once at load: every check asks for several buckets.
  const fb::NetworkFilterList* bucket(NetworkBucket id) const { return buckets_[static_cast<std::size_t>(id)]; }
  const fb::FlatCosmeticFilters& cosmetic_filters() const { return *root_->cosmetic_filters(); }

  // Position of a domain hash in unique_domains_hashes; nothing when no rule
  // refers to it.
  std::optional<std::uint32_t> domain_position(std::uint64_t domain_hash) const {
    for (std::size_t slot = domain_slot_of(domain_hash);; slot = (slot + 1) & domain_slot_mask_) {
      const DomainSlot& s = domain_slots_[slot];
      if (s.position_plus_one == 0) return std::nullopt;
      if (s.hash == domain_hash) return s.position_plus_one - 1;
    }
  }

  // False when no rule of the bucket is filed under `key` (a bit per key
  // over the keys' low bits, built at load); true when one may be.
  bool bucket_may_hold(NetworkBucket id, std::uint32_t key) const {
    const KeyBits& bits = key_bits_[static_cast<std::size_t>(id)];
    const std::uint32_t bit = key & bits.mask;
    return (bits.words[bit >> 6] >> (bit & 63)) & 1;
  }

  // The entries of a bucket filed under `key`: the bit set first, then one
  // probe (rarely a few) of a hash table of the runs of equal keys.
  IndexRange bucket_key_range(NetworkBucket id, std::uint32_t key) const { return bucket_keys(id).range(key); }

  // A few keys hold long runs (the rules without a token of their own are
  // filed under 0, and every request asks for 0), and most of their rules
  // fail the mask tests of a given request. A run of at least kLongRun
  // entries also has, for each 64 entries, one word per mask bit with a bit
  // per entry that has it, so that a check finds the entries that pass the
  // mask tests 64 at a time (see RequestContext::mask_candidates), in
  // order, without touching the others.
  static constexpr std::uint32_t kLongRun = 16;
  static constexpr std::size_t kMaskBits = 32;  // words per 64 entries
  struct KeyRunView {
    IndexRange range;
    const std::uint64_t* mask_bits = nullptr;  // null for a short run
  };

  // The key lookup of one bucket, for a walk that asks it for every key of
  // a request: the bucket's tables found once, the lookup inlined.
  class BucketKeys {
   public:
    IndexRange range(std::uint32_t key) const {
      const std::uint32_t bit = key & bit_mask_;
      if (((words_[bit >> 6] >> (bit & 63)) & 1) == 0) return {};
      // A slot with last == 0 is free (a run always ends past its first entry).
      for (std::uint32_t slot = run_slot_of(key) & slot_mask_;; slot = (slot + 1) & slot_mask_) {
        const KeyRun& run = slots_[slot];
        if (run.last == 0) return {};
        if (run.key == key) return {run.first, run.last};
      }
    }
    // Asks for the bit lookup(key) reads first, without waiting for it.
    void prefetch(std::uint32_t key) const { __builtin_prefetch(words_ + ((key & bit_mask_) >> 6)); }
    KeyRunView lookup(std::uint32_t key) const {
      const std::uint32_t bit = key & bit_mask_;
      if (((words_[bit >> 6] >> (bit & 63)) & 1) == 0) return {};
      for (std::uint32_t slot = run_slot_of(key) & slot_mask_;; slot = (slot + 1) & slot_mask_) {
        const KeyRun& run = slots_[slot];
        if (run.last == 0) return {};
        if (run.key == key) return {{run.first, run.last}, run.bits == 0 ? nullptr : run_bits_ + (run.bits - 1)};
      }
    }

   private:
    friend class EngineData;
    const std::uint64_t* words_ = nullptr;
    const KeyRun* slots_ = nullptr;
    const std::uint64_t* run_bits_ = nullptr;
    std::uint32_t bit_mask_ = 0;
    std::uint32_t slot_mask_ = 0;
  };
  BucketKeys bucket_keys(NetworkBucket id) const {
    const KeyBits& k = key_bits_[static_cast<std::size_t>(id)];
    BucketKeys keys;
    keys.words_ = k.words.data();
    keys.slots_ = k.run_slots.data();
    keys.run_bits_ = k.run_bits.data();
    keys.bit_mask_ = k.mask;
    keys.slot_mask_ = k.run_slot_mask;
    return keys;
  }

  // The masks of a bucket's entries, parallel to filter_map_values, so that
  // the cheap option tests of a run of rules read one contiguous array.
  const std::vector<std::uint32_t>& bucket_masks(NetworkBucket id) const {
    return key_bits_[static_cast<std::size_t>(id)].masks;
  }

  // The prefilters of a bucket's entries, parallel to filter_map_values.
  const std::vector<EntryPrefilter>& bucket_prefilters(NetworkBucket id) const {
    return key_bits_[static_cast<std::size_t>(id)].prefilters;
  }

  // The per-pattern pairs of the bucket's several-pattern rules.
  const std::vector<BytePairSet>& bucket_pattern_pairs(NetworkBucket id) const {
    return key_bits_[static_cast<std::size_t>(id)].pattern_pairs;
  }

  // Byte position of a stored table in the buffer: stable for the engine's
  // life and unique per table, so it keys the compiled-regex cache.
  std::uint64_t position_of(const void* table) const {
    return static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(table) - buffer_.data());
  }

 private:
  explicit EngineData(AlignedBuffer buffer);


  struct KeyBits {
    std::vector<std::uint64_t> words;
    std::uint32_t mask = 0;
    std::vector<std::uint32_t> masks;  // rule masks, parallel to the entries
    std::vector<EntryPrefilter> prefilters;  // parallel to the entries
    std::vector<BytePairSet> pattern_pairs;  // ranges of EntryPrefilter::alternatives_*
    std::vector<KeyRun> run_slots;  // open addressing by run_slot_of(key)
    std::vector<std::uint64_t> run_bits;  // mask bits of the long runs (KeyRun::bits)
    std::uint32_t run_slot_mask = 0;
  };

  AlignedBuffer buffer_;
  const fb::EngineRoot* root_ = nullptr;
  // Domain hash -> position in unique_domains_hashes: open addressing, at
  // most half full, one probe (one cache line) for most hashes, present or
  // not; a check asks it for every suffix of its source host.
  struct DomainSlot {
    std::uint64_t hash = 0;
    std::uint32_t position_plus_one = 0;  // 0 marks a free slot
  };
  std::size_t domain_slot_of(std::uint64_t hash) const {
    return static_cast<std::size_t>((hash ^ (hash >> 32)) * 0x9E3779B97F4A7C15ULL >> 20) & domain_slot_mask_;
  }
  std::vector<DomainSlot> domain_slots_;
  std::size_t domain_slot_mask_ = 0;
  std::vector<KeyBits> key_bits_;  // one per bucket
  std::vector<const fb::NetworkFilterList*> buckets_;
};

IndexRange equal_key_range(const flatbuffers::Vector<std::uint32_t>* index, std::uint32_t key);
IndexRange equal_key_range(const flatbuffers::Vector<std::uint64_t>* index, std::uint64_t key);

// Slot of `key` in a stored hash-index key array (same hash and probing as
// HashIndex); nothing when absent or when the key is empty.
std::optional<std::uint32_t> hash_index_find(
    const flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>* slots, std::string_view key);

}  // namespace filter_engine
