/*
 * Decides one network request against an engine's stored rule buckets, and checks whether a page
 * disables generic hiding. A blocking rule is sought in the important, tagged and plain buckets in
 * that order. Exceptions are looked up only when the rule found is not important. Every redirect
 * and removeparam match is gathered separately, to choose a redirect resource and to rewrite the
 * query. Each check first runs the regex cache clean-up and opens a step budget for its regex
 * work.
 */
#include "filter_engine/blocker.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <vector>

#include "filter_engine/filter_engine.h"
#include "filter_engine/network_builder.h"
#include "filter_engine/network_filter.h"

namespace filter_engine {
namespace {

using Mask = NetworkFilterMask;

const TagSet* tags_or_null(const BlockerState& state) {
  return state.enabled_tags.empty() ? nullptr : &state.enabled_tags;
}

// Redirect exceptions cancel redirect rules whose option text is byte-identical, priority suffix
// included. Of the remaining rules the highest priority wins, and on a tie the earliest match
// stays because the comparison is strict.
std::optional<std::string> choose_redirect(const std::vector<StoredFilterMatch>& matches,
                                           const ResourceStorage& resources) {
  std::vector<std::string_view> excepted;
  for (const auto& m : matches)
    if ((m.mask & Mask::EXCEPTION) && m.option_value) excepted.push_back(*m.option_value);

  std::optional<RedirectChoice> best;
  for (const auto& m : matches) {
    if ((m.mask & Mask::EXCEPTION) || !m.option_value) continue;
    const std::string_view value = *m.option_value;
    if (std::find(excepted.begin(), excepted.end(), value) != excepted.end()) continue;
    const RedirectChoice choice = parse_redirect_priority(value);
    if (!best || choice.priority > best->priority) best = choice;
  }
  if (!best) return std::nullopt;
  return resources.get_redirect_resource(best->name);
}

}  // namespace

RedirectChoice parse_redirect_priority(std::string_view value) {
  // For example, "noop.js:5" gives ("noop.js", 5), while "a:b", "x:" and a number too large for
  // int32 all keep the whole text with priority 0.
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return {value, 0};
  std::string_view number = value.substr(colon + 1);
  // One optional sign, then digits only (from_chars reads a minus itself).
  std::size_t first_digit = 0;
  // from_chars refuses a leading plus, so it is dropped. A minus is kept for from_chars, but the
  // digit test looks past it, so "x:--1" is refused.
  if (!number.empty() && number.front() == '+')
    number.remove_prefix(1);
  else if (!number.empty() && number.front() == '-')
    first_digit = 1;
  if (number.size() <= first_digit || number[first_digit] < '0' || number[first_digit] > '9') return {value, 0};
  std::int32_t priority = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), priority);
  if (ec != std::errc() || end != number.data() + number.size()) return {value, 0};
  return {value.substr(0, colon), priority};
}

std::string rule_text(const StoredFilterMatch& match) {
  return match.raw_line ? std::string(*match.raw_line) : network_filter_mask_text(match.mask);
}

// Gives nothing when the URL has no query, when no name occurs in the query, or when nothing was
// removed. The fragment is carried over after the new query.
std::optional<std::string> remove_query_params(std::string_view raw_url, std::span<const std::string_view> names) {
  const std::size_t question = raw_url.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  const std::size_t hash = raw_url.find('#', question + 1);
  const std::string_view query =
      raw_url.substr(question + 1, hash == std::string_view::npos ? std::string_view::npos : hash - question - 1);
  const std::string_view tail = hash == std::string_view::npos ? std::string_view() : raw_url.substr(hash);
  // A parameter is only removed by its exact name: a query that holds none
  // of the names anywhere is left as it is without being taken apart.
  if (std::none_of(names.begin(), names.end(),
                   [&](std::string_view name) { return query.find(name) != std::string_view::npos; }))
    return std::nullopt;

  std::vector<QueryParam> params = split_query_params(query);
  bool changed = false;
  for (auto& p : params) {
    // Parameters without a name or with an empty value are always kept.
    if (!p.name || p.value.empty()) continue;
    for (const auto& name : names) {
      if (*p.name == name) {
        p.keep = false;
        changed = true;
        break;
      }
    }
  }
  if (!changed) return std::nullopt;
  std::string out(raw_url.substr(0, question));
  const std::string joined = join_query_params(params, "&");
  const bool any_kept = std::any_of(params.begin(), params.end(), [](const QueryParam& p) { return p.keep; });
  // When every parameter is removed the "?" goes too: "/p?utm=1#f" with the name utm becomes
  // "/p#f".
  if (any_kept) {
    out += '?';
    out += joined;
  }
  out += tail;
  return out;
}


NetworkCheckResult blocker_check(BlockerState& state, const FilterRequest& request, const ResourceStorage& resources,
                                 LookupMode mode) {
  RegexManager& regexes = state.regex_manager;
  regexes.cleanup();
  const RegexManager::CheckScope regex_work;

  NetworkCheckResult result;
  // An over-long URL is blocked outright under a fixed rule text, without any bucket being read.
  if (request.over_long) {
    result.matched = true;
    result.filter = std::string(kOverLongUrlFilter);
    return result;
  }
  // Requests with an unsupported scheme get the empty result, so nothing is matched.
  if (!request.is_supported) return result;

  const EngineData& data = *state.data;
  const RequestContext ctx(request, data);
  const TagSet* tags = tags_or_null(state);

  // Only the Tagged and Exceptions buckets are given the enabled tags.
  std::optional<StoredFilterMatch> filter = bucket_check((NetworkBucket::Importants), ctx, nullptr, regexes, mode);
  if (!filter) filter = bucket_check((NetworkBucket::Tagged), ctx, tags, regexes, mode);
  if (!filter) filter = bucket_check((NetworkBucket::Filters), ctx, nullptr, regexes, mode);
  const bool important = filter && (filter->mask & Mask::IMPORTANT);

  std::optional<StoredFilterMatch> exception;
  // An important match cannot be excepted, so exceptions are only sought for a non-important rule.
  if (filter && !important) exception = bucket_check((NetworkBucket::Exceptions), ctx, tags, regexes, mode);

  // A redirect is chosen whether or not the request ends up blocked.
  result.redirect =
      choose_redirect(bucket_check_all((NetworkBucket::Redirects), ctx, nullptr, regexes, mode), resources);

  // An important block also turns off query-parameter removal.
  if (!important) {
    const auto removals = bucket_check_all((NetworkBucket::RemoveParam), ctx, nullptr, regexes, mode);
    std::vector<std::string_view> names;
    for (const auto& m : removals)
      if (m.option_value) names.push_back(*m.option_value);
    if (!names.empty()) result.rewritten_url = remove_query_params(request.raw_url, names);
  }

  if (exception) result.exception = rule_text(*exception);
  if (filter) result.filter = rule_text(*filter);
  result.matched = filter && !exception;
  result.important = important;
  return result;
}

// An over-long page is never generic-hidden here, unlike in the network check, which blocks it.
// The scheme is not tested on this path.
bool check_generic_hide(BlockerState& state, const FilterRequest& page_request, LookupMode mode) {
  state.regex_manager.cleanup();
  const RegexManager::CheckScope regex_work;
  if (page_request.over_long) return false;
  const RequestContext ctx(page_request, *state.data);
  return bucket_check(NetworkBucket::GenericHide, ctx, nullptr, state.regex_manager, mode)
      .has_value();
}

}  // namespace filter_engine
