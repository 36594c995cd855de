// The query side of one network bucket: the rules filed under a request's
// source-host hashes and URL tokens (the closing 0 key included), tested one
// by one with `stored_filter_matches` (type, scheme, party, domains, then
// the pattern). Also the split and join of a URL's query parameters used by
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
#include <string>
#include <string_view>
#include <vector>

#include "filter_engine/engine_data.h"
#include "filter_engine/network_builder.h"
#include "filter_engine/regex_manager.h"
#include "filter_engine/request.h"

namespace filter_engine {

// One rule found to match.
struct StoredFilterMatch {
  std::optional<std::string> option_value;
  std::optional<std::string> raw_line;
  std::uint32_t mask = 0;
  const fb::FlatNetworkFilter* rule = nullptr;  // the stored rule itself
};

// How a bucket is searched: by its key index, or by trying every stored
// entry in order (the reference the index is measured and tested against).
enum class LookupMode : std::uint8_t { Index, LinearScan };

// A request together with the engine positions of its source-host hashes,
// looked up once per check instead of once per rule.
class RequestContext {
 public:
  RequestContext(const FilterRequest& request, const EngineData& data);

  const FilterRequest& request() const { return request_; }
  const EngineData& data() const { return data_; }
  bool has_source() const { return request_.source_host_hashes.has_value(); }
  // Positions of the source hashes that some rule names.
  const std::vector<std::uint32_t>& source_positions() const { return positions_; }

  // The mask-only tests (badfilter, type, scheme, party): false means the
  // rule cannot apply, whatever its domains and patterns.
  bool mask_may_match(std::uint32_t mask) const {
    return (mask & rejecting_bits_) == 0 && (mask & type_bits_) != 0 && (mask & required_bits_) == required_bits_;
  }

 private:
  const FilterRequest& request_;
  const EngineData& data_;
  std::vector<std::uint32_t> positions_;
  std::uint32_t type_bits_ = 0;      // any one of them
  std::uint32_t required_bits_ = 0;  // all of them
  std::uint32_t rejecting_bits_ = 0;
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
