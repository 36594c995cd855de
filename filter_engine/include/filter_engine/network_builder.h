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

using TokenHistogram = std::unordered_map<std::uint32_t, std::uint64_t>;

TokenHistogram seed_token_histogram(std::size_t filter_count);
// The first token whose key is unused, else the one with the lowest count
// (earlier wins ties); 0 when the list holds no non-zero token.
std::uint64_t least_used_token(const TokenHistogram& histogram, std::span<const std::uint64_t> tokens);
void count_token(TokenHistogram& histogram, std::uint32_t key);

// Writes one bucket and returns its table.
flatbuffers::Offset<fb::NetworkFilterList> build_network_filter_list(std::vector<NetworkFilter> filters,
                                                                    bool optimize, EngineFlatBuilder& builder);

}  // namespace filter_engine
