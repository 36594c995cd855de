// First cut of a network rule line: exception marker, pattern with its
// anchors, and the option list after the last "$", each option recognised
// against the fixed keyword vocabulary. NetworkFilter::parse builds on it.
//
//   auto parts = split_network_line("@@||example.com^$third-party");
//   if (parts) { parts->is_exception; parts->options->front().kind; }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filter_engine/parsed.h"

namespace filter_engine {

// Why a network rule line was refused. The list loader drops refused lines
// without a message; the values exist for tests and the lint tool.
enum class NetworkRuleRejection : std::uint8_t {
  UnknownOption,
  NegatedBadfilter,
  NegatedImportant,
  NegatedMatchCase,
  NegatedTag,
  NegatedRedirect,
  NegatedRedirectRule,
  NegatedRemoveparam,
  NegatedGenerichide,
  NegatedDocument,
  NegatedAll,
  MissingRedirectResource,
  MissingRemoveparamValue,
  BadRemoveparamValue,
  EmptyDomainList,
  CspWithTypes,
  SeveralValueOptions,
  MatchCaseWithoutRegex,
  GenerichideWithoutException,
  RemoveparamException,
  HostWithoutAsciiForm,
  InvalidHost,
  // No pattern, no host and no options: the rule would hit every request.
  MatchesEverything,
  // The rule's regular expression does not compile within the memory budget
  // of one expression: it could never match, and trying costs each check.
  RegexOverBudget,
};

// Stable lower-case identifier of a reason, e.g. "unknown-option".
const char* rejection_name(NetworkRuleRejection reason);

// Kinds in the order of their recorded numbers (0..24).
enum class NetworkOptionKind : std::uint8_t {
  DomainList = 0,
  Badfilter,
  Important,
  MatchCase,
  ThirdParty,
  FirstParty,
  Tag,
  Redirect,
  RedirectRule,
  Csp,
  Removeparam,
  Generichide,
  Document,
  Image,
  Media,
  Object,
  Other,
  Ping,
  Script,
  Stylesheet,
  Subdocument,
  XmlHttpRequest,
  Websocket,
  Font,
  All,
};

struct DomainEntry {
  bool included = true;  // false when written with "~"
  std::string domain;    // as written, without the "~"
  bool operator==(const DomainEntry&) const = default;
};

struct NetworkOption {
  NetworkOptionKind kind = NetworkOptionKind::Image;
  // Type options, ThirdParty, FirstParty: false when negated with "~".
  bool enabled = true;
  // Tag, Redirect, RedirectRule, Removeparam: the value; Csp: the value or
  // absent when empty; absent for every other kind.
  std::optional<std::string> value;
  // DomainList only.
  std::vector<DomainEntry> domains;
};

enum class LeftAnchor : std::uint8_t { None, Start, Hostname };

struct NetworkLineParts {
  std::string pattern;  // anchors removed, may be empty
  bool right_anchor = false;
  LeftAnchor left_anchor = LeftAnchor::None;
  std::optional<std::vector<NetworkOption>> options;  // absent without "$"
  bool is_exception = false;
};

Parsed<NetworkLineParts, NetworkRuleRejection> split_network_line(std::string_view line);

// Entries of a "domain=" / "from=" value split at "|"; regular-expression
// entries ("/.../") are left out. An empty result refuses the option.
std::vector<DomainEntry> domain_list_entries(std::string_view value);

// True when `value` is a non-empty run of ASCII letters, digits, "_" and "-".
bool is_removeparam_name(std::string_view value);

}  // namespace filter_engine
