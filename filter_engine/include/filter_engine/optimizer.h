// Fusing of like network rules filed under one token.
//
// Rules with exactly the same mask (and the same tag) under one token become
// one rule carrying all their patterns, so a request reaching the token tests
// one rule instead of many. Grouping follows the order in which rules arrive,
// never hash-map order, so a build is reproducible byte for byte.
//
//   std::vector<NetworkFilter> out = optimize_token_group(std::move(group));
#pragma once

#include <vector>

#include "filter_engine/network_filter.h"

namespace filter_engine {

// Separator between the member rule texts of a fused rule's raw line.
inline constexpr const char* kFusedRawLineSeparator = " <+> ";

// Whether a rule may take part in fusion at all (no domain lists, not
// host-anchored, no csp, no redirect).
bool is_fusable(const NetworkFilter& filter);

// Fuses each group of two or more fusable rules with equal mask and tag; the
// result (fused rules and rules left as they were) is ordered by `id`.
std::vector<NetworkFilter> optimize_token_group(std::vector<NetworkFilter> filters);

// One rule from a group of two or more rules sharing mask and tag.
NetworkFilter optimize_filters(std::vector<NetworkFilter> group);

}  // namespace filter_engine
