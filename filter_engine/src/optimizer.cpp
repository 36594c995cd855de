/*
 * Fuses filters that are alike into one filter with several alternative patterns.
 * optimize_token_group sets aside filters that cannot be fused and groups the rest by mask and
 * tag, keeping groups in the order they first appear. Each group with two or more members goes
 * through optimize_filters, and a group of one keeps its filter as it was. The output is sorted by
 * id.
 */
#include "filter_engine/optimizer.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace filter_engine {

using Mask = NetworkFilterMask;

// A filter with domain lists, or with the hostname-anchor, CSP or redirect bit, is never fused.
bool is_fusable(const NetworkFilter& filter) {
  if (filter.include_domains || filter.exclude_domains) return false;
  return (filter.mask & (Mask::HOSTNAME_ANCHOR | Mask::CSP | Mask::REDIRECT)) == 0;
}

NetworkFilter optimize_filters(std::vector<NetworkFilter> group) {
  // The group must not be empty. The first member supplies id, tag and every field not rebuilt
  // below.
  NetworkFilter fused = group.front();

  const bool any_empty =
      std::any_of(group.begin(), group.end(), [](const NetworkFilter& f) { return f.pattern.is_empty(); });
  // The regex builder treats an empty pattern as matching everything, so one empty member makes
  // the fused pattern empty too.
  if (any_empty) {
    fused.pattern = FilterPattern::empty();
  } else {
    std::vector<std::string> texts;
    for (auto& member : group)
      for (auto& text : member.pattern.texts) texts.push_back(std::move(text));
    if (texts.empty())
      fused.pattern = FilterPattern::empty();
    else if (texts.size() == 1)
      fused.pattern = FilterPattern::single(std::move(texts.front()));
    else
      fused.pattern = FilterPattern::alternatives(std::move(texts));
  }

  // Members grouped by optimize_token_group share one mask, so this leaves the first member's two
  // bits unchanged.
  for (std::uint32_t bit : {Mask::WILDCARD_PATTERN, Mask::COMPLETE_REGEX}) {
    const bool any = std::any_of(group.begin(), group.end(), [bit](const NetworkFilter& f) { return f.has(bit); });
    fused.mask = any ? (fused.mask | bit) : (fused.mask & ~bit);
  }

  // Raw lines are joined only when the first member has one. For example, members "a" and "b" give
  // "a", the separator, then "b".
  if (group.front().raw_line) {
    std::string joined;
    bool first = true;
    for (const auto& member : group) {
      if (!member.raw_line) continue;
      if (!first) joined += kFusedRawLineSeparator;
      joined += *member.raw_line;
      first = false;
    }
    fused.raw_line = std::move(joined);
  }
  return fused;
}

std::vector<NetworkFilter> optimize_token_group(std::vector<NetworkFilter> filters) {
  std::vector<NetworkFilter> kept;
  // Groups in order of their first member; the map only finds a group.
  std::vector<std::vector<NetworkFilter>> groups;
  std::map<std::pair<std::uint32_t, std::optional<std::string>>, std::size_t> group_of;
  for (auto& filter : filters) {
    if (!is_fusable(filter)) {
      kept.push_back(std::move(filter));
      continue;
    }
    // Rules with different tags are enabled separately, so they never share
    // one fused rule.
    auto [it, inserted] = group_of.try_emplace({filter.mask, filter.tag}, groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(std::move(filter));
  }

  std::vector<NetworkFilter> out;
  out.reserve(groups.size() + kept.size());
  for (auto& group : groups) {
    if (group.size() == 1)
      kept.push_back(std::move(group.front()));
    else
      out.push_back(optimize_filters(std::move(group)));
  }
  for (auto& filter : kept) out.push_back(std::move(filter));
  // A fused filter takes its first member's id, so the stable sort puts it where that member
  // stood.
  std::stable_sort(out.begin(), out.end(), [](const NetworkFilter& a, const NetworkFilter& b) { return a.id < b.id; });
  return out;
}

}  // namespace filter_engine
