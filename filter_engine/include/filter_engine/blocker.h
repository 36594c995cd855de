// The network request check: the blocking rule (importants first, then
// tagged, then plain filters), the exception that may cancel it, the chosen
// redirect resource and the URL with "removeparam" parameters taken out;
// and the generic-hide check of a page.
//
// Both checks only read the engine; its regex cache takes its own lock for
// a moment per lookup, so checks of one engine run in parallel.
//
//   NetworkCheckResult r = blocker_check(engine.blocker_state(), request, engine.resources());
//   bool blocked = r.matched && !r.exception;
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "filter_engine/network_lookup.h"
#include "filter_engine/request.h"
#include "filter_engine/resource_storage.h"

namespace filter_engine {

struct BlockerState;

struct NetworkCheckResult {
  bool matched = false;    // a blocking rule matched and no exception cancelled it
  bool important = false;  // that rule is "important"
  std::optional<std::string> redirect;       // data URL of the chosen redirect resource
  std::optional<std::string> rewritten_url;  // only when a parameter was removed
  std::optional<std::string> exception;      // text of the cancelling exception
  std::optional<std::string> filter;         // text of the blocking rule (also when excepted)

  bool operator==(const NetworkCheckResult&) const = default;
};

// The `filter` text of the result for a request whose URL is longer than
// FilterRequest::kMaxUrlLength: such a request is blocked without a rule.
inline constexpr std::string_view kOverLongUrlFilter = "<request URL longer than 2 MiB>";

NetworkCheckResult blocker_check(BlockerState& state, const FilterRequest& request, const ResourceStorage& resources,
                                 LookupMode mode = LookupMode::Index);

// Whether a generic-hide exception matches the page's own document request.
bool check_generic_hide(BlockerState& state, const FilterRequest& page_request, LookupMode mode = LookupMode::Index);

// A redirect option value split into resource name and priority: "name:5"
// gives ("name", 5); a value without a valid signed 32-bit number after its
// last ":" is a name of priority 0.
struct RedirectChoice {
  std::string_view name;
  std::int32_t priority = 0;
};
RedirectChoice parse_redirect_priority(std::string_view option_value);

// The rule text reported for a match: its raw line, else its mask in binary.
std::string rule_text(const StoredFilterMatch& match);

// The URL with every query parameter named in `names` (and holding a
// non-empty value) removed; nothing when none was. Query and fragment are
// cut from the caller's text, so the rest of it is kept exactly.
std::optional<std::string> remove_query_params(std::string_view raw_url, std::span<const std::string_view> names);

}  // namespace filter_engine
