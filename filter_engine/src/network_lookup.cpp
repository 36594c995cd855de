#include "filter_engine/network_lookup.h"

#include <algorithm>

#include "filter_engine/network_filter.h"
#include "filter_engine/network_matchers.h"

namespace filter_engine {
namespace {

using Mask = NetworkFilterMask;

bool contains_position(const flatbuffers::Vector<std::uint32_t>* list, std::uint32_t position) {
  const std::uint32_t* first = list->data();
  const std::uint32_t* last = first + list->size();
  return std::binary_search(first, last, position);
}

bool tag_enabled(const fb::FlatNetworkFilter& rule, const TagSet* enabled_tags) {
  const auto* tag = rule.tag();
  if (tag == nullptr) return true;
  return enabled_tags != nullptr && enabled_tags->contains(tag->string_view());
}

StoredFilterMatch to_match(const fb::FlatNetworkFilter& rule) {
  StoredFilterMatch m;
  if (const auto* v = rule.option_value()) m.option_value = v->string_view();
  if (const auto* r = rule.raw_line()) m.raw_line = r->string_view();
  m.mask = rule.mask();
  m.rule = &rule;
  return m;
}

// Calls `visit(rule)` for each candidate in walk order until it returns
// true; returns whether it did.
template <typename Visit>
bool walk(NetworkBucket id, const RequestContext& ctx, LookupMode mode, Visit&& visit) {
  const EngineData& data = ctx.data();
  // (The entry count from the derived arrays, which a check has in cache,
  // rather than from the buffer.)
  if (data.bucket_masks(id).empty()) return false;
  const auto* values = data.bucket(id)->filter_map_values();

  if (mode == LookupMode::LinearScan) {
    const std::vector<std::uint32_t>& masks = data.bucket_masks(id);
    for (flatbuffers::uoffset_t i = 0; i < values->size(); ++i)
      if (ctx.mask_may_match(masks[i]) && visit(*values->Get(i))) return true;
    return false;
  }

  const std::uint32_t* masks = data.bucket_masks(id).data();
  const EntryPrefilter* prefilters = data.bucket_prefilters(id).data();
  const std::vector<BytePairSet>& pattern_pairs = data.bucket_pattern_pairs(id);
  // Nearly every entry fails on its mask or prefilter: the loop over keys
  // and entries is kept small (inlined, in registers), and the rare entry
  // that passes is tested in full out of line.
  auto test_in_full = [&](std::uint32_t i) __attribute__((noinline)) { return visit(*values->Get(i)); };
  const EngineData::BucketKeys keys = data.bucket_keys(id);
  auto try_keys = [&](std::span<const std::uint64_t> hashes) __attribute__((always_inline)) {
    for (std::uint64_t h : hashes) {
      const EngineData::KeyRunView run = keys.lookup(static_cast<std::uint32_t>(h));
      if (run.mask_bits == nullptr) {
        for (std::uint32_t i = run.range.first; i != run.range.last; ++i)
          if (ctx.entry_may_match(masks[i], prefilters[i], pattern_pairs) && test_in_full(i)) return true;
        continue;
      }
      // A long run: only the entries that pass the mask tests, 64 at a
      // time, in the same order.
      const std::uint64_t* words = run.mask_bits;
      for (std::uint32_t group = run.range.first; group < run.range.last; group += 64, words += EngineData::kMaskBits) {
        for (std::uint64_t passing = ctx.mask_candidates(words); passing != 0; passing &= passing - 1) {
          const std::uint32_t i = group + static_cast<std::uint32_t>(__builtin_ctzll(passing));
          if (ctx.entry_may_match(masks[i], prefilters[i], pattern_pairs) && test_in_full(i)) return true;
        }
      }
    }
    return false;
  };
  const FilterRequest& request = ctx.request();
  // The key bits of a large bucket are mostly out of cache: all of them are
  // asked for at once, so that their misses overlap.
  if (request.source_host_hashes)
    for (std::uint64_t h : *request.source_host_hashes) keys.prefetch(static_cast<std::uint32_t>(h));
  for (std::uint64_t h : request.tokens) keys.prefetch(static_cast<std::uint32_t>(h));
  if (request.source_host_hashes && try_keys(*request.source_host_hashes)) return true;
  if (try_keys(ctx.live_entity_keys())) return true;
  if (try_keys(request.tokens)) return true;
  return false;
}

}  // namespace

RequestContext::RequestContext(const FilterRequest& request, const EngineData& data)
    : request_(request), data_(data) {
  type_bits_ = request_type_mask_bit(request.request_type);
  if (request.request_type == RequestType::Document) type_bits_ |= Mask::EXCEPTION;
  rejecting_bits_ = Mask::BAD_FILTER;
  if (request.is_https) required_bits_ |= Mask::SCHEME_HTTPS;
  if (request.is_http) required_bits_ |= Mask::SCHEME_HTTP;
  required_bits_ |= request.third_party ? Mask::THIRD_PARTY : Mask::FIRST_PARTY;
  auto low_bit = [](std::uint32_t bits) { return static_cast<std::uint8_t>(__builtin_ctz(bits)); };
  auto high_bit = [](std::uint32_t bits) { return static_cast<std::uint8_t>(31 - __builtin_clz(bits)); };
  rejecting_bit_ = low_bit(rejecting_bits_);
  type_bit_a_ = low_bit(type_bits_);
  type_bit_b_ = high_bit(type_bits_);
  required_bit_a_ = low_bit(required_bits_);
  required_bit_b_ = high_bit(required_bits_);
  // url_lower holds no A-Z (FilterRequest::create lowers it), and every
  // text a rule is matched against is url or url_lower: the pairs of
  // url_lower cover both once rule pairs are lowered too.
  url_pairs_.add_lowered_pairs(request.url_lower);
  if (!request.source_host_hashes) return;
  auto add_position = [&](std::uint64_t h) {
    const auto p = data.domain_position(h);
    if (!p) return false;
    source_position_bits_ |= std::uint64_t{1} << (*p & 63);
    if (position_count_ < inline_positions_.size()) {
      inline_positions_[position_count_++] = *p;
      return true;
    }
    if (spilled_.empty()) spilled_.assign(inline_positions_.begin(), inline_positions_.end());
    spilled_.push_back(*p);
    return true;
  };
  for (std::uint64_t h : *request.source_host_hashes) add_position(h);
  // Rules are filed under an entity key only as a domain entry, which gives
  // the key a position; keys without one are no index keys worth trying.
  for (std::uint64_t h : request.source_entity_keys())
    if (add_position(h) && live_entity_count_ < live_entity_keys_.size()) live_entity_keys_[live_entity_count_++] = h;
}

namespace {

// The tests of stored_filter_matches after the mask tests: domains, then
// the pattern.
bool domains_and_pattern_match(const fb::FlatNetworkFilter& rule, const RequestContext& ctx, RegexManager& regexes) {
  const FilterRequest& request = ctx.request();
  const std::uint32_t mask = rule.mask();
  if (const auto* include = rule.include_domains()) {
    if (!ctx.has_source()) return false;
    const auto& positions = ctx.source_positions();
    if (std::none_of(positions.begin(), positions.end(),
                     [&](std::uint32_t p) { return contains_position(include, p); }))
      return false;
  }
  if (const auto* exclude = rule.exclude_domains(); exclude && ctx.has_source()) {
    for (std::uint32_t p : ctx.source_positions())
      if (contains_position(exclude, p)) return false;
  }

  return check_pattern(mask, PatternList(rule.patterns()), stored_hostname(rule), ctx.data().position_of(&rule),
                       request, regexes);
}

// The rule test of a walk: the index walk has passed the entry's prefilter
// (mask tests included) already; the scan, being the reference, runs the
// whole of stored_filter_matches.
bool walked_rule_matches(const fb::FlatNetworkFilter& rule, const RequestContext& ctx, RegexManager& regexes,
                         LookupMode mode) {
  return mode == LookupMode::Index ? domains_and_pattern_match(rule, ctx, regexes)
                                   : stored_filter_matches(rule, ctx, regexes);
}

}  // namespace

bool stored_filter_matches(const fb::FlatNetworkFilter& rule, const RequestContext& ctx, RegexManager& regexes) {
  const FilterRequest& request = ctx.request();
  const std::uint32_t mask = rule.mask();
  if (mask & Mask::BAD_FILTER) return false;

  std::uint32_t type_bits = request_type_mask_bit(request.request_type);
  if (request.request_type == RequestType::Document) type_bits |= Mask::EXCEPTION;
  if ((mask & type_bits) == 0) return false;

  if (request.is_https && (mask & Mask::SCHEME_HTTPS) == 0) return false;
  if (request.is_http && (mask & Mask::SCHEME_HTTP) == 0) return false;

  if ((mask & (request.third_party ? Mask::THIRD_PARTY : Mask::FIRST_PARTY)) == 0) return false;
  return domains_and_pattern_match(rule, ctx, regexes);
}

std::optional<StoredFilterMatch> bucket_check(NetworkBucket bucket, const RequestContext& ctx,
                                              const TagSet* enabled_tags, RegexManager& regexes, LookupMode mode) {
  std::optional<StoredFilterMatch> found;
  walk(bucket, ctx, mode, [&](const fb::FlatNetworkFilter& rule) {
    if (!walked_rule_matches(rule, ctx, regexes, mode) || !tag_enabled(rule, enabled_tags)) return false;
    found = to_match(rule);
    return true;
  });
  return found;
}

std::vector<StoredFilterMatch> bucket_check_all(NetworkBucket bucket, const RequestContext& ctx,
                                                const TagSet* enabled_tags, RegexManager& regexes,
                                                LookupMode mode) {
  std::vector<StoredFilterMatch> found;
  walk(bucket, ctx, mode, [&](const fb::FlatNetworkFilter& rule) {
    if (walked_rule_matches(rule, ctx, regexes, mode) && tag_enabled(rule, enabled_tags))
      found.push_back(to_match(rule));
    return false;
  });
  return found;
}

std::vector<QueryParam> split_query_params(std::string_view query) {
  std::vector<QueryParam> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t amp = query.find('&', start);
    const std::string_view piece = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    QueryParam param;
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      param.name = std::string(piece.substr(0, eq));
      param.value = std::string(piece.substr(eq + 1));
    } else {
      param.value = std::string(piece);
    }
    out.push_back(std::move(param));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::string join_query_params(const std::vector<QueryParam>& params, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& p : params) {
    if (!p.keep) continue;
    if (!first) out += separator;
    first = false;
    if (p.name) {
      out += *p.name;
      out += '=';
    }
    out += p.value;
  }
  return out;
}

}  // namespace filter_engine
