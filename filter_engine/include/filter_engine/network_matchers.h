// The pattern half of matching one network rule against a request: plain
// substring and anchored comparisons done in place, the "||" host-part
// check, and wildcard or whole-regex patterns through the regex cache.
//
//   bool hit = check_pattern(rule->mask(), PatternList(rule->patterns()),
//                            stored_hostname(*rule), data.position_of(rule), request, regexes);
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "filter_engine/byte_pair_set.h"
#include "filter_engine/fb_network_filter_generated.h"
#include "filter_engine/regex_manager.h"
#include "filter_engine/request.h"

namespace filter_engine {

// Whether a rule's host part F matches the request host H at label
// boundaries: some occurrence of F in H has a "." (or the end of H) on
// both sides; `wildcard_after` lifts the boundary condition after F.
bool check_hostname_anchor(std::string_view rule_host, std::string_view request_host, bool wildcard_after);

// Whether the patterns match the request URL (url with MATCH_CASE, else
// url_lower). `rule_host` is read only when the mask has HOSTNAME_ANCHOR.
bool check_pattern(std::uint32_t mask, const PatternList& patterns, std::string_view rule_host,
                   std::uint64_t rule_position, const FilterRequest& request, RegexManager& regexes);

// Byte pairs a URL (lower-cased) holds when check_pattern says yes for
// these arguments. `common` holds those of the "||" host part and those
// that every pattern needs; when a rule has several patterns (any one
// matching is enough), `alternatives` holds each pattern's own pairs, and
// the URL must hold all the pairs of at least one of them. Plain patterns
// are literal text of the URL; so are a wildcard pattern's runs between
// "*" and "^", and the top-level literal runs of a whole regex. A pattern
// whose text tells nothing sure needs no pair (and then `alternatives` is
// left empty).
struct RequiredPairs {
  BytePairSet common;
  std::vector<BytePairSet> alternatives;
};
RequiredPairs required_byte_pairs(std::uint32_t mask, const PatternList& patterns, std::string_view rule_host);

// The pairs every text matched by the RE2 expression `re` holds (see
// network_matchers.cpp for what it reads and where it gives up).
BytePairSet regex_literal_pairs(std::string_view re);

// The host part of a stored "||" rule. A rule stored without one (nothing in
// a list should make such a rule, but the reader does not rely on it) has
// the empty host part, which every host matches.
inline std::string_view stored_hostname(const fb::FlatNetworkFilter& rule) {
  const auto* host = rule.hostname();
  return host ? host->string_view() : std::string_view();
}

}  // namespace filter_engine
