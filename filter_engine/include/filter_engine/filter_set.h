// Entry of the engine: classifies filter-list lines (comment, header,
// network rule, element-hiding rule, hosts-file entry), parses them and
// collects the filters in one FilterSet that engine compilation consumes.
// Header comments ("! Title: ...", "! Expires: 4 days") come back as
// FilterListMetadata. Unusable lines are dropped silently.
//
//   FilterSet set(/*debug=*/true);
//   FilterListMetadata meta = set.add_filters(lines, ListParseOptions{});
//   FilterEngine engine = FilterEngine::from_filter_set(std::move(set), true);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "filter_engine/cosmetic_filter.h"
#include "filter_engine/network_filter.h"

namespace filter_engine {

enum class ListFormat : std::uint8_t { RuleSyntax, HostsFile };
enum class RuleKinds : std::uint8_t { AllRules, OnlyNetwork, OnlyCosmetic };

struct ListParseOptions {
  ListFormat list_format = ListFormat::RuleSyntax;
  RuleKinds rule_kinds = RuleKinds::AllRules;
  std::uint8_t permissions = 0;  // copied into every CosmeticFilter
};

struct ListExpiry {
  enum class Unit : std::uint8_t { Days, Hours };
  Unit unit = Unit::Days;
  std::uint16_t amount = 0;  // Days: 1..14, Hours: 1..336
  bool operator==(const ListExpiry&) const = default;
};

struct FilterListMetadata {
  std::optional<std::string> homepage;
  std::optional<std::string> title;
  std::optional<std::string> redirect;
  std::optional<ListExpiry> expires;
};

struct FilterLineRejection {
  enum class Kind : std::uint8_t { EmptyLine, Skipped, Network, Cosmetic };
  Kind kind = Kind::Skipped;
  NetworkRuleRejection network{};    // when kind == Network
  CosmeticRuleRejection cosmetic{};  // when kind == Cosmetic

  static FilterLineRejection empty_line() { return {Kind::EmptyLine, {}, {}}; }
  static FilterLineRejection skipped() { return {Kind::Skipped, {}, {}}; }
  static FilterLineRejection of(NetworkRuleRejection r) { return {Kind::Network, r, {}}; }
  static FilterLineRejection of(CosmeticRuleRejection r) { return {Kind::Cosmetic, {}, r}; }
};

// "empty-line", "skipped", "network:<reason>", "cosmetic:<reason>".
std::string rejection_name(const FilterLineRejection& rejection);

// Exactly one of the three alternatives.
using ParsedLine = std::variant<NetworkFilter, CosmeticFilter, FilterLineRejection>;

ParsedLine parse_filter(std::string_view line, bool debug, const ListParseOptions& options);

// Fills at most one still-empty field of `metadata` from a "! Key: value" line.
void parse_list_metadata_line(FilterListMetadata& metadata, std::string_view line);

// Value of an "Expires" header ("4 days", "12 hours"); nothing when invalid.
std::optional<ListExpiry> parse_list_expiry(std::string_view value);

// Hosts-file entry to the rule "||host^".
Parsed<NetworkFilter, NetworkRuleRejection> network_filter_from_host(std::string_view host,
                                                                      bool debug);

// Trims Unicode white space from both ends.
std::string_view trim_unicode_space(std::string_view text);

// Lines of a list text as its author wrote them: a UTF-8 byte-order mark at
// the start is no part of the first line, and a line ends at LF, CR LF or a
// lone CR (old Mac files); a final line end starts no further line.
std::vector<std::string_view> split_list_lines(std::string_view text);

class FilterSet {
 public:
  explicit FilterSet(bool debug) : debug(debug) {}

  // Parses every line and appends what parses; never fails.
  FilterListMetadata add_filters(const std::vector<std::string>& lines,
                                 const ListParseOptions& options);
  FilterListMetadata add_filters(const std::vector<std::string_view>& lines,
                                 const ListParseOptions& options);

  std::vector<NetworkFilter> network_filters;
  std::vector<CosmeticFilter> cosmetic_filters;
  bool debug = false;

 private:
  void add_line(FilterListMetadata& metadata, std::string_view line,
                const ListParseOptions& options);
};

}  // namespace filter_engine
