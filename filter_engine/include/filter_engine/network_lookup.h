// The query side of one network bucket: the rules filed under a request's
// source-host hashes and URL tokens (the closing 0 key included), tested one
// by one with `stored_filter_matches` (type, scheme, party, domains, then
// the pattern). The index walk first runs the cheap tests on the arrays
// EngineData derives at load (masks, then byte pairs and include-domain
// bits), so that only the few rules that may match are read from the
// buffer; the linear scan, the reference, runs the plain tests. Also the split and join of a URL's query parameters used by
// parameter removal.
//
//   RequestContext ctx(request, data);
//   auto first = bucket_check(NetworkBucket::Filters, ctx, nullptr, regexes);
//   if (first) report(first->raw_line);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "filter_engine/engine_data.h"
#include "filter_engine/network_builder.h"
#include "filter_engine/regex_manager.h"
#include "filter_engine/request.h"

namespace filter_engine {

// One rule found to match. The texts are views into the engine buffer:
// they live as long as the engine data the match came from.
struct StoredFilterMatch {
  std::optional<std::string_view> option_value;
  std::optional<std::string_view> raw_line;
  std::uint32_t mask = 0;
  const fb::FlatNetworkFilter* rule = nullptr;  // the stored rule itself
};

// How a bucket is searched: by its key index, or by trying every stored
// entry in order (the reference the index is measured and tested against).
enum class LookupMode : std::uint8_t { Index, LinearScan };

// A request together with the engine positions of its source-host hashes
// and the byte pairs of its URL, worked out once per check instead of once
// per rule.
class RequestContext {
 public:
  RequestContext(const FilterRequest& request, const EngineData& data);
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  const FilterRequest& request() const { return request_; }
  const EngineData& data() const { return data_; }
  bool has_source() const { return request_.source_host_hashes.has_value(); }
  // Positions of the source hashes that some rule names.
  std::span<const std::uint32_t> source_positions() const {
    if (!spilled_.empty()) return spilled_;
    return std::span<const std::uint32_t>(inline_positions_.data(), position_count_);
  }

  // The source's entity keys that some rule names (the only ones a rule
  // can be filed under); most requests have none.
  std::span<const std::uint64_t> live_entity_keys() const {
    return std::span<const std::uint64_t>(live_entity_keys_.data(), live_entity_count_);
  }

  // The mask-only tests (badfilter, type, scheme, party): false means the
  // rule cannot apply, whatever its domains and patterns.
  bool mask_may_match(std::uint32_t mask) const {
    return (mask & rejecting_bits_) == 0 && (mask & type_bits_) != 0 && (mask & required_bits_) == required_bits_;
  }
  // For 64 entries of a long run, given their words of mask bits (see
  // EngineData::kLongRun), a bit for each entry that passes mask_may_match.
  std::uint64_t mask_candidates(const std::uint64_t* words) const {
    return ~words[rejecting_bit_] & (words[type_bit_a_] | words[type_bit_b_]) & words[required_bit_a_] &
           words[required_bit_b_];
  }

  bool mask_may_match_branchless(std::uint32_t mask) const {
    return ((mask & rejecting_bits_) == 0) & ((mask & type_bits_) != 0) & ((mask & required_bits_) == required_bits_);
  }

  // What the entry's mask and prefilter tell without reading the rule: the
  // mask tests of mask_may_match; an include list that shares no position
  // bit with the source (or a request without source) cannot hold one of
  // its positions; and a rule needing a byte pair the URL lacks (or whose
  // patterns all do) cannot match its text. False means the rule cannot
  // apply; true means it has to be tested in full. `pattern_pairs` is the
  // bucket's bucket_pattern_pairs.
  //
  // Nearly every entry under a request's keys fails here, each on a test
  // of its own, so a branch per test would be mispredicted at every other
  // entry: the tests are combined without branches, and only the rare
  // entry that passes them all takes one.
  bool entry_may_match(std::uint32_t mask, const EntryPrefilter& entry,
                       const std::vector<BytePairSet>& pattern_pairs) const {
    const bool include_ok = !entry.has_include | ((entry.include_bits & source_position_bits_) != 0);
    const bool pass = (static_cast<int>(mask_may_match_branchless(mask)) & static_cast<int>(include_ok) &
                       static_cast<int>(url_pairs_.contains_all(entry.url_pairs))) != 0;
    if (!pass) return false;
    if (entry.alternatives_count == 0) return true;
    const BytePairSet* first = pattern_pairs.data() + entry.alternatives_first;
    for (const BytePairSet* p = first; p != first + entry.alternatives_count; ++p)
      if (url_pairs_.contains_all(*p)) return true;
    return false;
  }

 private:
  const FilterRequest& request_;
  const EngineData& data_;
  // Source positions without an allocation for hosts of up to 16 labels.
  std::array<std::uint32_t, 16> inline_positions_{};
  std::size_t position_count_ = 0;
  std::vector<std::uint32_t> spilled_;  // all positions, when there are more
  std::uint64_t source_position_bits_ = 0;  // bit p % 64 for each position p
  std::array<std::uint64_t, 8> live_entity_keys_{};
  std::size_t live_entity_count_ = 0;
  BytePairSet url_pairs_;
  std::uint32_t type_bits_ = 0;      // any one of them
  std::uint32_t required_bits_ = 0;  // all of them
  std::uint32_t rejecting_bits_ = 0;
  // The same tests as bit positions, for mask_candidates: the one
  // rejecting bit, the type bits (one, or two for a document), the
  // required bits (the party's, and the scheme's when there is one).
  std::uint8_t rejecting_bit_ = 0;
  std::uint8_t type_bit_a_ = 0, type_bit_b_ = 0;
  std::uint8_t required_bit_a_ = 0, required_bit_b_ = 0;
};

// Enabled tags; nullptr stands for the empty set.
using TagSet = std::set<std::string, std::less<>>;

// Whether the stored rule applies to the request (options, then pattern).
bool stored_filter_matches(const fb::FlatNetworkFilter& rule, const RequestContext& ctx, RegexManager& regexes);

std::optional<StoredFilterMatch> bucket_check(NetworkBucket bucket, const RequestContext& ctx,
                                              const TagSet* enabled_tags, RegexManager& regexes,
                                              LookupMode mode = LookupMode::Index);

// Every match in walk order; a rule filed under several keys the request
// presents is listed once per key.
std::vector<StoredFilterMatch> bucket_check_all(NetworkBucket bucket, const RequestContext& ctx,
                                                const TagSet* enabled_tags, RegexManager& regexes,
                                                LookupMode mode = LookupMode::Index);

struct QueryParam {
  std::optional<std::string> name;  // absent for a piece without "="
  std::string value;                // the value, or the whole piece without "="
  bool keep = true;
};

// One parameter per "&"-separated piece of `query`, empty pieces included.
std::vector<QueryParam> split_query_params(std::string_view query);
// The kept parameters as "name=value" or bare text, joined by `separator`.
std::string join_query_params(const std::vector<QueryParam>& params, std::string_view separator);

}  // namespace filter_engine
