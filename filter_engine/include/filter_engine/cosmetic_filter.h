// A parsed element-hiding or scriptlet rule ("host##selector",
// "host#@#selector", "host##+js(name, args)"): the selector, an optional
// action replacing plain hiding, the host and entity hash lists the rule is
// limited to or excluded from, and its flags. Also the two hash-list builders
// that describe a page's host when cosmetic rules are looked up.
//
//   auto r = CosmeticFilter::parse("example.com##.banner:style(color: red)", false, 0);
//   if (r && r->action) std::string json = to_json(*r->action);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filter_engine/parsed.h"

namespace filter_engine {

// Bits of CosmeticFilter::mask.
struct CosmeticFilterMask {
  static constexpr std::uint8_t EXCEPTION = 0x01;  // written with "#@#"
  static constexpr std::uint8_t SCRIPTLET = 0x02;  // "+js(...)"
};

enum class CosmeticRuleRejection : std::uint8_t {
  NoSeparator,
  UnsupportedMarker,
  GenericException,
  HostPartInBrackets,
  HostWithoutAsciiForm,
  EmptySelector,
  GenericScriptlet,
  BadScriptletArguments,
  CaretSelector,
  UnclosedAction,
  GenericAction,
  ExceptionWithExclusions,
  // "<", "{" or "}" in a selector or action argument: it would escape the
  // style element the selectors are injected into.
  UnsafeSelector,
};

const char* rejection_name(CosmeticRuleRejection reason);

// One selector step. The parser makes only CSS selector steps.
struct CosmeticFilterOperator {
  enum class Kind : std::uint8_t { CssSelector };
  Kind kind = Kind::CssSelector;
  std::string arg;
  bool operator==(const CosmeticFilterOperator&) const = default;
};

struct CosmeticFilterAction {
  enum class Kind : std::uint8_t { Remove, Style, RemoveAttr, RemoveClass };
  Kind kind = Kind::Remove;
  std::string arg;  // empty for Remove
  bool operator==(const CosmeticFilterAction&) const = default;
};

// Compact JSON: {"type":"css-selector","arg":"..."}
std::string to_json(const CosmeticFilterOperator& op);
// Compact JSON: {"type":"remove"} or {"type":"style","arg":"..."} etc.
std::string to_json(const CosmeticFilterAction& action);
// A JSON string literal with quotes and the standard escapes.
std::string json_quote(std::string_view text);

struct CosmeticHostLists {
  std::optional<std::vector<std::uint64_t>> include_hostnames;
  std::optional<std::vector<std::uint64_t>> exclude_hostnames;
  std::optional<std::vector<std::uint64_t>> include_entities;
  std::optional<std::vector<std::uint64_t>> exclude_entities;
};

struct CosmeticFilter {
  std::vector<CosmeticFilterOperator> selector;  // always exactly one CSS step
  std::optional<CosmeticFilterAction> action;    // absent for hiding and scriptlets
  // SeaHash of the lower-cased (IDNA-encoded when non-ASCII) names before
  // the "#", each list ascending; absent rather than empty.
  std::optional<std::vector<std::uint64_t>> include_hostnames;
  std::optional<std::vector<std::uint64_t>> exclude_hostnames;
  // Entries written "name.*": hash of "name".
  std::optional<std::vector<std::uint64_t>> include_entities;
  std::optional<std::vector<std::uint64_t>> exclude_entities;
  std::optional<std::string> raw_line;
  std::uint8_t mask = 0;
  std::uint8_t permission = 0;

  // `line` is the trimmed rule text.
  static Parsed<CosmeticFilter, CosmeticRuleRejection> parse(std::string_view line, bool debug,
                                                             std::uint8_t permission);

  // Copy without host lists of a generic rule that only excludes hosts
  // (no includes, some excludes, no action, not a scriptlet); else nothing.
  std::optional<CosmeticFilter> generic_copy() const;

  bool is_exception() const { return (mask & CosmeticFilterMask::EXCEPTION) != 0; }
  bool is_scriptlet() const { return (mask & CosmeticFilterMask::SCRIPTLET) != 0; }
  bool is_generic() const {
    return !include_hostnames && !exclude_hostnames && !include_entities && !exclude_entities;
  }
  // The selector text of the single CSS step (the scriptlet text for scriptlets).
  const std::string& selector_text() const { return selector.front().arg; }
};

// The host part before the first "#".
Parsed<CosmeticHostLists, CosmeticRuleRejection> parse_cosmetic_hostnames(std::string_view text);

struct SplitCosmeticAction {
  std::string selector;
  std::optional<CosmeticFilterAction> action;
};
Parsed<SplitCosmeticAction, CosmeticRuleRejection> split_cosmetic_action(std::string_view selector);

// Hashes of the suffixes of host[0, end) that start after each "." lying
// before `start`, right to left, then of host[0, end) itself. Called with
// end = host length and start = registrable-domain start: for
// "a.b.example.com" (domain "example.com") gives example.com, b.example.com,
// a.b.example.com.
std::vector<std::uint64_t> hostname_label_hashes(std::string_view host, std::size_t end,
                                                 std::size_t start);

// Entity hashes of a host given its registrable domain (a suffix of host):
// the label-suffix hashes of the host without the public suffix, then the
// public suffix; the label-suffix hashes both plain and as entity keys
// (entity_key), the suffix only plain. Empty when the domain holds no ".".
std::vector<std::uint64_t> entity_label_hashes(std::string_view host, std::string_view domain);

}  // namespace filter_engine
