/*
 * Turns filter-list text into network rules, cosmetic rules and list metadata. add_filters passes
 * each line to the metadata reader and then to parse_filter. parse_filter tells by the line's
 * shape whether it is a comment, header, network rule or cosmetic rule; in hosts format it turns a
 * host into a "||host^" rule.
 */
#include "filter_engine/filter_set.h"

#include <algorithm>
#include <charconv>

#include "filter_engine/url_parser.h"
#include "text_util.h"

namespace filter_engine {
namespace {

// True when the first UTF-8 character is white space; this tells a "# comment" from a "#banner"
// network pattern.
bool begins_with_space_char(std::string_view s) {
  if (s.empty()) return false;
  std::size_t len;
  return text::is_unicode_space(text::decode_utf8(s, 0, len));
}

// Splits at runs of Unicode white space.
std::vector<std::string_view> split_space(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, field = std::string_view::npos;
  while (i < s.size()) {
    std::size_t len;
    const bool space = text::is_unicode_space(text::decode_utf8(s, i, len));
    if (space && field != std::string_view::npos) {
      out.push_back(s.substr(field, i - field));
      field = std::string_view::npos;
    } else if (!space && field == std::string_view::npos) {
      field = i;
    }
    // Advancing by the decoded length steps over whole multi-byte characters, so multi-byte spaces
    // split words too.
    i += len;
  }
  if (field != std::string_view::npos) out.push_back(s.substr(field));
  return out;
}

// A host is refused if it holds any of these characters or any Unicode space, so "a.com/path" and
// "a|b.com" give no rule.
bool forbidden_in_host(char32_t c) {
  switch (c) {
    case '/': case '^': case '*': case '!': case '?': case '$': case '&': case '(': case ')':
    case '{': case '}': case '[': case ']': case '+': case '=': case '~': case '|': case '@':
    case ',': case '\'': case '`': case '"': case '>': case '<': case ':': case ';':
      return true;
    default:
      return text::is_unicode_space(c);
  }
}

ParsedLine from_network(Parsed<NetworkFilter, NetworkRuleRejection> r) {
  if (r) return std::move(r).value();
  return FilterLineRejection::of(r.reason());
}

ParsedLine parse_hosts_line(std::string_view line, bool debug, const ListParseOptions& options) {
  // The line is never empty here, since parse_filter returns early on empty lines; a '!' line is a
  // comment.
  if (options.rule_kinds == RuleKinds::OnlyCosmetic || line.front() == '!') return FilterLineRejection::skipped();
  const std::size_t hash = line.find('#');
  if (hash != std::string_view::npos) {
    line = trim_unicode_space(line.substr(0, hash));
    if (line.empty()) return FilterLineRejection::skipped();
  }
  const auto fields = split_space(line);
  if (fields.empty() || fields.size() >= 3) return FilterLineRejection::skipped();
  const std::string_view host = fields.size() == 1 ? fields[0] : fields[1];
  if (host == "localhost") return FilterLineRejection::skipped();
  return from_network(network_filter_from_host(host, debug));
}

}  // namespace

std::vector<std::string_view> split_list_lines(std::string_view text) {
  // Editors on Windows put a byte-order mark in front; it would otherwise
  // become part of the first rule ("\ufeff||host^" matches nothing).
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // A '\r' directly followed by '\n' is one break, while a lone '\r' or '\n' each ends a line:
    // "a\r\rb" gives "a", "", "b", and "a\n" gives only "a".
    start = end + 1;
    if (end < text.size() && text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  return lines;
}

std::string rejection_name(const FilterLineRejection& r) {
  switch (r.kind) {
    case FilterLineRejection::Kind::EmptyLine: return "empty-line";
    case FilterLineRejection::Kind::Skipped: return "skipped";
    case FilterLineRejection::Kind::Network: return std::string("network:") + rejection_name(r.network);
    case FilterLineRejection::Kind::Cosmetic: return std::string("cosmetic:") + rejection_name(r.cosmetic);
  }
  return "unknown";
}

std::optional<ListExpiry> parse_list_expiry(std::string_view value) {
  // The amount is the text before the first space and the unit is the word after it; anything
  // after the unit, as in "4 days (update frequency)", is ignored.
  const std::size_t blank = value.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view amount = value.substr(0, blank);
  std::string_view unit = value.substr(blank + 1);
  unit = unit.substr(0, unit.find(' '));
  if (amount.empty() || amount.front() == '+') return std::nullopt;
  // Only ASCII digits pass, so signs fail while leading zeros are allowed: "004 days" is 4.
  for (char c : amount) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (unit == "day" || unit == "days") {
    std::uint8_t n = 0;
    // Parsing into 8 bits makes "256 days" fail as out of range rather than wrap; the range check
    // then keeps 1 to 14 days.
    auto [ptr, ec] = std::from_chars(amount.data(), amount.data() + amount.size(), n);
    if (ec != std::errc() || ptr != amount.data() + amount.size() || n < 1 || n > 14) return std::nullopt;
    return ListExpiry{ListExpiry::Unit::Days, n};
  }
  if (unit == "hour" || unit == "hours") {
    std::uint16_t n = 0;
    auto [ptr, ec] = std::from_chars(amount.data(), amount.data() + amount.size(), n);
    if (ec != std::errc() || ptr != amount.data() + amount.size() || n < 1 || n > 336) return std::nullopt;
    return ListExpiry{ListExpiry::Unit::Hours, n};
  }
  return std::nullopt;
}

void parse_list_metadata_line(FilterListMetadata& metadata, std::string_view line) {
  // Only lines opening with "! " are read, so "!Homepage: ..." is ignored; keys are matched
  // case-sensitively.
  if (line.size() < 2 || line[0] != '!' || line[1] != ' ') return;
  const std::string_view rest = line.substr(2);
  const std::size_t sep = rest.find(": ");
  if (sep == std::string_view::npos) return;
  const std::string_view key = rest.substr(0, sep);
  const std::string_view value = rest.substr(sep + 2);
  // The first value of a key wins, even an empty one, so later duplicates never overwrite it.
  auto set_once = [&](std::optional<std::string>& field) {
    if (!field) field = std::string(value);
  };
  if (key == "Title") set_once(metadata.title);
  else if (key == "Homepage") set_once(metadata.homepage);
  else if (key == "Redirect") set_once(metadata.redirect);
  else if (key == "Expires" && !metadata.expires) metadata.expires = parse_list_expiry(value);
}

Parsed<NetworkFilter, NetworkRuleRejection> network_filter_from_host(std::string_view host, bool debug) {
  for (std::size_t i = 0; i < host.size();) {
    std::size_t len;
    if (forbidden_in_host(text::decode_utf8(host, i, len))) return NetworkRuleRejection::InvalidHost;
    i += len;
  }
  const std::size_t dots = static_cast<std::size_t>(std::count(host.begin(), host.end(), '.'));
  // A host needs a dot that is not only a leading one and must not end in a dot: "router", ".com"
  // and "a.com." fail.
  if (dots == 0 || (host.front() == '.' && dots == 1) || host.back() == '.') {
    return NetworkRuleRejection::InvalidHost;
  }
  std::string lowered = text::unicode_lowercase(host);
  std::string_view h = lowered;
  while (text::starts_with(h, "www.")) h.remove_prefix(4);
  std::string ascii(h);
  if (!text::is_ascii(ascii)) {
    auto converted = domain_to_ascii(ascii);
    if (!converted) return NetworkRuleRejection::HostWithoutAsciiForm;
    ascii = std::move(*converted);
  }
  return NetworkFilter::parse("||" + ascii + "^", debug);
}

ParsedLine parse_filter(std::string_view raw, bool debug, const ListParseOptions& options) {
  const std::string_view line = trim_unicode_space(raw);
  if (line.empty()) return FilterLineRejection::empty_line();
  if (options.list_format == ListFormat::HostsFile) return parse_hosts_line(line, debug, options);

  // One-character lines, '!' comments, '#' followed by white space and "[Adblock" headers are
  // skipped; "#banner" has no space and goes on to network parsing.
  if (line.size() == 1 || line.front() == '!' || (line.front() == '#' && begins_with_space_char(line.substr(1))) ||
      text::starts_with(line, "[Adblock")) {
    return FilterLineRejection::skipped();
  }

  if (line.front() == '|' || (line.size() >= 3 && text::starts_with(line, "@@|"))) {
    if (options.rule_kinds == RuleKinds::OnlyCosmetic) return FilterLineRejection::skipped();
    return from_network(NetworkFilter::parse(line, debug));
  }

  const std::size_t hash = line.find('#');
  if (hash != std::string_view::npos) {
    // A second '#' within the four bytes after the first marks a cosmetic rule: "a#bcd#e" counts
    // as one, and "a#bcde#f" is parsed as a network rule.
    const std::string_view window = line.substr(hash + 1, 4);
    if (window.find('#') != std::string_view::npos) {
      if (options.rule_kinds == RuleKinds::OnlyNetwork) return FilterLineRejection::skipped();
      auto r = CosmeticFilter::parse(line, debug, options.permissions);
      if (r) return std::move(r).value();
      return FilterLineRejection::of(r.reason());
    }
  }

  if (line.find("$$") != std::string_view::npos || options.rule_kinds == RuleKinds::OnlyCosmetic) {
    return FilterLineRejection::skipped();
  }
  return from_network(NetworkFilter::parse(line, debug));
}

void FilterSet::add_line(FilterListMetadata& metadata, std::string_view line, const ListParseOptions& options) {
  // Every line is read for metadata first, so a "! Title:" line both sets the title and is then
  // skipped as a comment.
  parse_list_metadata_line(metadata, line);
  ParsedLine parsed = parse_filter(line, debug, options);
  if (auto* n = std::get_if<NetworkFilter>(&parsed)) network_filters.push_back(std::move(*n));
  else if (auto* c = std::get_if<CosmeticFilter>(&parsed)) cosmetic_filters.push_back(std::move(*c));
}

// Each call returns a fresh metadata record, while rules accumulate in the set across calls,
// duplicates included.
FilterListMetadata FilterSet::add_filters(const std::vector<std::string>& lines, const ListParseOptions& options) {
  FilterListMetadata metadata;
  // Most lines of a list are network rules: room for all of them at once
  // spares moving every rule parsed so far each time the vector grows
  // (pages never written are never touched).
  network_filters.reserve(network_filters.size() + lines.size());
  for (const auto& l : lines) add_line(metadata, l, options);
  return metadata;
}

FilterListMetadata FilterSet::add_filters(const std::vector<std::string_view>& lines,
                                          const ListParseOptions& options) {
  FilterListMetadata metadata;
  network_filters.reserve(network_filters.size() + lines.size());
  for (const auto l : lines) add_line(metadata, l, options);
  return metadata;
}

}  // namespace filter_engine
