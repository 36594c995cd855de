// Placement of network rules into the eight buckets and the writing of each
// bucket: one token key per rule (the rarest available, from a running
// histogram seeded with common URL words), like rules under one key fused,
// and the (key, rule) pairs written as one sorted NetworkFilterList.
//
//   auto buckets = place_network_filters(std::move(set.network_filters));
//   for (std::size_t i = 0; i < kBucketCount; ++i)
//     lists.push_back(build_network_filter_list(std::move(buckets[i]), bucket_optimized(i, true), builder));
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "filter_engine/engine_builder.h"
#include "filter_engine/network_filter.h"

namespace filter_engine {

// Bucket ids: the position of each NetworkFilterList in network_rules.
enum class NetworkBucket : std::uint8_t {
  Csp = 0,
  Exceptions = 1,
  Importants = 2,
  Redirects = 3,
  RemoveParam = 4,
  Filters = 5,
  GenericHide = 6,
  Tagged = 7,
};
inline constexpr std::size_t kBucketCount = 8;

const char* bucket_name(NetworkBucket bucket);

// Whether the bucket's rules are fused when the build asks for it
// (removeparam rules never are).
bool bucket_optimized(std::size_t bucket, bool optimize);

using NetworkBuckets = std::array<std::vector<NetworkFilter>, kBucketCount>;

// Drops badfilter rules and the rules they cancel, then files every other
// rule into its bucket (a redirect rule also gets a copy in Redirects).
// Buckets keep the order of the input.
NetworkBuckets place_network_filters(std::vector<NetworkFilter> filters);

// Use counts by token key: one flat open-addressing table (a large build
// looks a key up for every token of every rule; a node per key made those
// lookups cache misses). A slot is 8 bytes, key and count, so that a large
// build's table is half the memory it would be with 64-bit counts: counts
// stay far below 2^31 (one per rule, and a list set never has a billion
// rules), and the seeded counts of common words sit above every real one.
// A used slot's count is never 0 (the seeds are large, every count starts
// at 1), so a count of 0 marks a free slot.
class TokenHistogram {
 public:
  static constexpr std::uint32_t kVeryCommon = 0xC0000000u;
  static constexpr std::uint32_t kCommon = 0x80000000u;

  explicit TokenHistogram(std::size_t expected = 0) { rehash(capacity_for(expected)); }

  // The count of `key`, or null when the key was never counted or seeded.
  const std::uint32_t* find(std::uint32_t key) const {
    const Slot& s = slots_[probe(key)];
    return s.count != 0 ? &s.count : nullptr;
  }
  std::size_t size() const { return size_; }
  // The count of `key` (0 when never counted or seeded).
  std::uint32_t count(std::uint32_t key) const {
    const std::uint32_t* c = find(key);
    return c ? *c : 0;
  }
  void set(std::uint32_t key, std::uint32_t count) { slot_for(key) = count; }
  // Asks for the memory a lookup of `key` reads first, without waiting.
  void prefetch(std::uint32_t key) const { __builtin_prefetch(&slots_[(key * 0x9E3779B1u) & (slots_.size() - 1)]); }
  void increment(std::uint32_t key) { ++slot_for(key); }

 private:
  struct Slot {
    std::uint32_t key = 0;
    std::uint32_t count = 0;  // 0: a free slot
  };
  static std::size_t capacity_for(std::size_t n) {
    std::size_t c = 64;
    while (c < n * 2) c <<= 1;
    return c;
  }
  std::size_t probe(std::uint32_t key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = (key * 0x9E3779B1u) & mask;
    while (slots_[i].count != 0 && slots_[i].key != key) i = (i + 1) & mask;
    return i;
  }
  // The count of `key`, a new slot made for it when it has none (the caller
  // gives it a count at once).
  std::uint32_t& slot_for(std::uint32_t key) {
    std::size_t i = probe(key);
    if (slots_[i].count == 0) {
      if ((size_ + 1) * 2 > slots_.size()) {
        rehash(slots_.size() * 2);
        i = probe(key);
      }
      slots_[i].key = key;
      ++size_;
    }
    return slots_[i].count;
  }
  void rehash(std::size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    size_ = 0;
    for (const Slot& s : old)
      if (s.count != 0) {
        slots_[probe(s.key)] = s;
        ++size_;
      }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

TokenHistogram seed_token_histogram(std::size_t filter_count);
// The first token whose key is unused, else the one with the lowest count
// (earlier wins ties); 0 when the list holds no non-zero token.
std::uint64_t least_used_token(const TokenHistogram& histogram, std::span<const std::uint64_t> tokens);
void count_token(TokenHistogram& histogram, std::uint32_t key);

// Writes one bucket and returns its table.
flatbuffers::Offset<fb::NetworkFilterList> build_network_filter_list(std::vector<NetworkFilter> filters,
                                                                    bool optimize, EngineFlatBuilder& builder);

}  // namespace filter_engine
