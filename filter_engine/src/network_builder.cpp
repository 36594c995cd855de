#include "filter_engine/network_builder.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>

#include "filter_engine/optimizer.h"
#include "filter_engine/seahash.h"

namespace filter_engine {
namespace {

using Mask = NetworkFilterMask;

std::uint32_t low32(std::uint64_t hash) { return static_cast<std::uint32_t>(hash); }

constexpr std::string_view kVeryCommonWords[] = {"https", "http", "www", "com"};
constexpr std::string_view kCommonWords[] = {
    "uk",     "net",         "org",       "io",     "de",      "fr",     "es",      "it",
    "nl",     "se",          "ru",        "pl",     "co",      "js",     "css",     "img",
    "jpg",    "html",        "png",       "cdn",    "static",  "images", "api",     "wp",
    "ad",     "ads",         "content",   "doubleclick",       "analytics",         "assets",
    "id",     "min",         "amazon",    "google", "googlesyndication", "googleapis"};
static_assert(std::size(kCommonWords) == 36);

}  // namespace

const char* bucket_name(NetworkBucket bucket) {
  switch (bucket) {
    case NetworkBucket::Csp: return "csp";
    case NetworkBucket::Exceptions: return "exceptions";
    case NetworkBucket::Importants: return "importants";
    case NetworkBucket::Redirects: return "redirects";
    case NetworkBucket::RemoveParam: return "removeparam";
    case NetworkBucket::Filters: return "filters";
    case NetworkBucket::GenericHide: return "generic-hide";
    case NetworkBucket::Tagged: return "tagged";
  }
  return "?";
}

bool bucket_optimized(std::size_t bucket, bool optimize) {
  return optimize && bucket != static_cast<std::size_t>(NetworkBucket::RemoveParam);
}

NetworkBuckets place_network_filters(std::vector<NetworkFilter> filters) {
  std::unordered_set<std::uint64_t> cancelled;
  for (const auto& filter : filters)
    if (filter.is_badfilter()) cancelled.insert(filter.fingerprint_without_badfilter());

  NetworkBuckets buckets;
  // Nearly every rule lands in the filters bucket; reserving (address space
  // only, until written) spares moving the bucket as it grows.
  buckets[static_cast<std::size_t>(NetworkBucket::Filters)].reserve(filters.size());
  auto put = [&](NetworkBucket bucket, NetworkFilter&& filter) {
    buckets[static_cast<std::size_t>(bucket)].push_back(std::move(filter));
  };
  for (auto& filter : filters) {
    if (!cancelled.empty() && cancelled.contains(filter.fingerprint())) continue;
    if (filter.is_badfilter()) continue;
    if (filter.is_redirect()) put(NetworkBucket::Redirects, NetworkFilter(filter));
    if (filter.is_csp())
      put(NetworkBucket::Csp, std::move(filter));
    else if (filter.is_removeparam())
      put(NetworkBucket::RemoveParam, std::move(filter));
    else if (filter.is_generic_hide())
      put(NetworkBucket::GenericHide, std::move(filter));
    else if (filter.is_exception())
      put(NetworkBucket::Exceptions, std::move(filter));
    else if (filter.is_important())
      put(NetworkBucket::Importants, std::move(filter));
    else if (filter.is_redirect()) {
      // A redirect that does not also block lives only in the redirects bucket.
      if (filter.has(Mask::ALSO_BLOCK_REDIRECT)) put(NetworkBucket::Filters, std::move(filter));
    } else if (!filter.tag)
      put(NetworkBucket::Filters, std::move(filter));
    else
      put(NetworkBucket::Tagged, std::move(filter));
  }
  return buckets;
}

TokenHistogram seed_token_histogram(std::size_t filter_count) {
  TokenHistogram histogram(filter_count + 40);
  for (auto word : kVeryCommonWords) histogram.set(low32(seahash(word)), TokenHistogram::kVeryCommon);
  for (auto word : kCommonWords) histogram.set(low32(seahash(word)), TokenHistogram::kCommon);
  return histogram;
}

std::uint64_t least_used_token(const TokenHistogram& histogram, std::span<const std::uint64_t> tokens) {
  std::uint64_t best = 0;
  std::uint64_t best_count = ~std::uint64_t{0};
  for (std::uint64_t token : tokens) {
    if (token == 0) continue;
    const std::uint32_t* count = histogram.find(low32(token));
    if (count == nullptr) return token;
    if (*count < best_count) {
      best_count = *count;
      best = token;
    }
  }
  return best;
}

void count_token(TokenHistogram& histogram, std::uint32_t key) { histogram.increment(key); }

flatbuffers::Offset<fb::NetworkFilterList> build_network_filter_list(std::vector<NetworkFilter> filters,
                                                                    bool optimize, EngineFlatBuilder& builder) {
  IndexPairs pairs;
  pairs.reserve(filters.size());
  // The fusable rules by key: (key, position in `filters`), sorted once all
  // are placed, so that the groups are fused in ascending key order and each
  // keeps its rules in list order. (A tree of groups cost a cache miss per
  // level for every rule, which grew faster than the list.)
  std::vector<std::pair<std::uint32_t, std::uint32_t>> fusable;
  TokenHistogram histogram = seed_token_histogram(filters.size());
  // The histogram of a large list is far larger than the caches, and every
  // token of every rule is looked up in it: the tokens of the next rule are
  // worked out one rule ahead and their slots asked for, so that they
  // arrive while this rule is placed.
  std::array<TokenBuffer, 2> buffers;
  auto tokens_of = [&](std::uint32_t position) { return filters[position].tokens(buffers[position & 1]); };
  NetworkFilterTokens next_tokens;
  if (!filters.empty()) next_tokens = tokens_of(0);

  for (std::uint32_t position = 0; position < filters.size(); ++position) {
    NetworkFilter& filter = filters[position];
    const NetworkFilterTokens tokens = next_tokens;
    if (position + 1 < filters.size()) {
      next_tokens = tokens_of(position + 1);
      for (std::uint64_t h : next_tokens.hashes) histogram.prefetch(low32(h));
    }
    const bool optimizable = optimize && is_fusable(filter);
    NetworkFilterOffset stored{};
    if (!optimizable) stored = builder.write_network_filter(filter);

    auto place = [&](std::uint32_t key) {
      if (optimizable)
        fusable.emplace_back(key, position);  // optimizable rules have no domain tokens: placed once
      else
        pairs.emplace_back(key, stored);
    };

    if (tokens.kind == NetworkFilterTokens::Kind::DomainTokens) {
      for (std::uint64_t domain : tokens.hashes) {
        count_token(histogram, low32(domain));
        place(low32(domain));
      }
    } else {
      const std::uint32_t key = low32(least_used_token(histogram, tokens.hashes));
      count_token(histogram, key);
      place(key);
    }
  }

  if (optimize) {
    std::sort(fusable.begin(), fusable.end());
    std::vector<NetworkFilter> group;
    for (std::size_t first = 0; first < fusable.size();) {
      const std::uint32_t key = fusable[first].first;
      std::size_t last = first;
      while (last < fusable.size() && fusable[last].first == key) ++last;
      if (last - first == 1) {
        // A rule alone under its key has nothing to fuse with: stored as it
        // is (what fusing a group of one gives back), without the moves and
        // allocations of a group.
        pairs.emplace_back(key, builder.write_network_filter(filters[fusable[first].second]));
        first = last;
        continue;
      }
      group.clear();
      for (std::size_t i = first; i < last; ++i) group.push_back(std::move(filters[fusable[i].second]));
      for (const auto& fused : optimize_token_group(std::move(group)))
        pairs.emplace_back(key, builder.write_network_filter(fused));
      group = {};
      first = last;
    }
  }
  return builder.write_index_pairs(std::move(pairs));
}

}  // namespace filter_engine
