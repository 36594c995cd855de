// The pattern half of matching one network rule against a request: plain
// substring and anchored comparisons done in place, the "||" host-part
// check, and wildcard or whole-regex patterns through the regex cache.
//
//   bool hit = check_pattern(rule->mask(), PatternList(rule->patterns()),
//                            stored_hostname(*rule), data.position_of(rule), request, regexes);
#pragma once

#include <cstdint>
#include <string_view>

#include "filter_engine/byte_pair_set.h"
#include "filter_engine/fb_network_filter_generated.h"
#include "filter_engine/regex_manager.h"
#include "filter_engine/request.h"

namespace filter_engine {

// Whether a rule's host part F matches the request host H at label
// boundaries. Only the leftmost occurrence of F in H is judged;
// `wildcard_after` lifts the boundary condition after F.
bool check_hostname_anchor(std::string_view rule_host, std::string_view request_host, bool wildcard_after);

// Whether the patterns match the request URL (url with MATCH_CASE, else
// url_lower). `rule_host` is read only when the mask has HOSTNAME_ANCHOR.
bool check_pattern(std::uint32_t mask, const PatternList& patterns, std::string_view rule_host,
                   std::uint64_t rule_position, const FilterRequest& request, RegexManager& regexes);

// Byte pairs that every URL (lower-cased) holds when check_pattern says
// yes for these arguments: those of the "||" host part, and those that
// every one of the patterns needs (one matching pattern is enough). Plain
// patterns are literal text of the URL; a wildcard pattern's runs between
// "*" and "^" are literal too. A whole-regex pattern, or a wildcard one
// holding a backslash, needs nothing that can be told from its text.
BytePairSet required_byte_pairs(std::uint32_t mask, const PatternList& patterns, std::string_view rule_host);

// The host part of a stored "||" rule. A rule stored without one (nothing in
// a list should make such a rule, but the reader does not rely on it) has
// the empty host part, which every host matches.
inline std::string_view stored_hostname(const fb::FlatNetworkFilter& rule) {
  const auto* host = rule.hostname();
  return host ? host->string_view() : std::string_view();
}

}  // namespace filter_engine
