/*
 * Splits one network filter line into its parts: an optional "@@" exception prefix, a pattern with
 * its left and right anchors, and an optional option list after the last "$". split_network_line
 * finds the parts, cuts the options text at commas and passes each piece to parse_option.
 * parse_option looks the name up in the fixed keyword table, applies that keyword's "~" rule and
 * checks the value for the kinds that need one, using domain_list_entries and is_removeparam_name.
 * The first option that fails refuses the whole line with its reason, and rejection_name turns
 * each reason into a kebab-case label.
 */
#include "filter_engine/network_line.h"

#include <array>

namespace filter_engine {
namespace {

// How a leading "~" is handled: Negatable keeps the option but sets enabled to false, Ignored
// accepts the tilde with no effect, and Rejected refuses the line with the keyword's
// negated_reason.
enum class Negation : std::uint8_t { Negatable, Ignored, Rejected };

struct Keyword {
  std::string_view name;
  NetworkOptionKind kind;
  Negation negation;
  // Rows that are not Rejected carry UnknownOption here, and parse_option never reads it from
  // them.
  NetworkRuleRejection negated_reason;  // when negation == Rejected
};

using K = NetworkOptionKind;
using N = Negation;
using R = NetworkRuleRejection;

// The 35 option keywords. Matched byte for byte, case-sensitively.
constexpr std::array<Keyword, 35> kKeywords = {{
    {"domain", K::DomainList, N::Ignored, R::UnknownOption},
    {"from", K::DomainList, N::Ignored, R::UnknownOption},
    {"badfilter", K::Badfilter, N::Rejected, R::NegatedBadfilter},
    {"important", K::Important, N::Rejected, R::NegatedImportant},
    {"match-case", K::MatchCase, N::Rejected, R::NegatedMatchCase},
    {"third-party", K::ThirdParty, N::Negatable, R::UnknownOption},
    {"3p", K::ThirdParty, N::Negatable, R::UnknownOption},
    {"first-party", K::FirstParty, N::Negatable, R::UnknownOption},
    {"1p", K::FirstParty, N::Negatable, R::UnknownOption},
    {"tag", K::Tag, N::Rejected, R::NegatedTag},
    {"redirect", K::Redirect, N::Rejected, R::NegatedRedirect},
    {"redirect-rule", K::RedirectRule, N::Rejected, R::NegatedRedirectRule},
    {"csp", K::Csp, N::Ignored, R::UnknownOption},
    {"removeparam", K::Removeparam, N::Rejected, R::NegatedRemoveparam},
    {"generichide", K::Generichide, N::Rejected, R::NegatedGenerichide},
    {"ghide", K::Generichide, N::Rejected, R::NegatedGenerichide},
    {"document", K::Document, N::Rejected, R::NegatedDocument},
    {"doc", K::Document, N::Rejected, R::NegatedDocument},
    {"image", K::Image, N::Negatable, R::UnknownOption},
    {"media", K::Media, N::Negatable, R::UnknownOption},
    {"object", K::Object, N::Negatable, R::UnknownOption},
    {"object-subrequest", K::Object, N::Negatable, R::UnknownOption},
    {"other", K::Other, N::Negatable, R::UnknownOption},
    {"ping", K::Ping, N::Negatable, R::UnknownOption},
    {"beacon", K::Ping, N::Negatable, R::UnknownOption},
    {"script", K::Script, N::Negatable, R::UnknownOption},
    {"stylesheet", K::Stylesheet, N::Negatable, R::UnknownOption},
    {"css", K::Stylesheet, N::Negatable, R::UnknownOption},
    {"subdocument", K::Subdocument, N::Negatable, R::UnknownOption},
    {"frame", K::Subdocument, N::Negatable, R::UnknownOption},
    {"xmlhttprequest", K::XmlHttpRequest, N::Negatable, R::UnknownOption},
    {"xhr", K::XmlHttpRequest, N::Negatable, R::UnknownOption},
    {"websocket", K::Websocket, N::Negatable, R::UnknownOption},
    {"font", K::Font, N::Negatable, R::UnknownOption},
    {"all", K::All, N::Rejected, R::NegatedAll},
}};

// Linear search with an exact, case-sensitive comparison over the 35 names, which are all
// distinct, so table order does not change the result. The pointer refers into the static table
// and stays valid.
const Keyword* find_keyword(std::string_view name) {
  for (const auto& k : kKeywords) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

// One option piece to a NetworkOption, or the reason the line is refused.
Parsed<NetworkOption, NetworkRuleRejection> parse_option(std::string_view piece) {
  bool negated = false;
  // Any run of leading tildes counts as one negation, so "~~script" is the same as "~script".
  while (!piece.empty() && piece.front() == '~') {
    negated = true;
    piece.remove_prefix(1);
  }
  // The name ends at the first "="; everything after it is the value. For example, "tag=a=b" gives
  // name "tag" and value "a=b". With no "=", the value is empty, so "csp" and "csp=" look the
  // same.
  const std::size_t eq = piece.find('=');
  const std::string_view name = piece.substr(0, eq);
  const std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
  // The table's names run from 2 bytes ("3p", "1p") to 17 ("object-subrequest"), so other lengths
  // skip the lookup. An empty piece, from "x$" or a trailing comma, fails here.
  if (name.size() < 2 || name.size() > 17) return R::UnknownOption;
  const Keyword* k = find_keyword(name);
  if (k == nullptr) return R::UnknownOption;
  // The negation check comes before any value check, so "~redirect=" reports NegatedRedirect
  // rather than MissingRedirectResource.
  if (negated && k->negation == N::Rejected) return k->negated_reason;

  NetworkOption opt;
  opt.kind = k->kind;
  // Only a Negatable keyword is switched off by "~"; a negated domain, from or csp option stays
  // enabled.
  opt.enabled = !(negated && k->negation == N::Negatable);
  switch (k->kind) {
    case K::DomainList:
      // Entries written as "/.../" are dropped by domain_list_entries, so a list made only of them
      // is refused. An empty value still yields one empty entry and is accepted.
      opt.domains = domain_list_entries(value);
      if (opt.domains.empty()) return R::EmptyDomainList;
      break;
    case K::Tag:
      // The tag value is kept as written, including an empty one.
      opt.value = std::string(value);
      break;
    case K::Redirect:
    case K::RedirectRule:
      // A bare "redirect-rule" has no "=" and so an empty value, which is refused here.
      if (value.empty()) return R::MissingRedirectResource;
      opt.value = std::string(value);
      break;
    case K::Csp:
      // An empty csp value leaves opt.value unset, so "csp" and "csp=" give the same record.
      if (!value.empty()) opt.value = std::string(value);
      break;
    case K::Removeparam:
      if (value.empty()) return R::MissingRemoveparamValue;
      // For example, "utm.source" fails on the dot, while "utm_source-2" passes.
      if (!is_removeparam_name(value)) return R::BadRemoveparamValue;
      opt.value = std::string(value);
      break;
    default:
      break;  // the value of any other keyword is ignored
  }
  return opt;
}

}  // namespace

// Accepts only non-empty text made of ASCII letters, digits, "_" and "-". The check is byte by
// byte, so any non-ASCII byte fails.
bool is_removeparam_name(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Cuts the value at every "|" without trimming. Empty pieces are kept as entries with an empty
// domain, a leading "~" marks an entry as not included, and entries that start and end with "/"
// are dropped. For example, "~a||/r/" gives {false,"a"} and {true,""}.
std::vector<DomainEntry> domain_list_entries(std::string_view value) {
  std::vector<DomainEntry> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = value.find('|', start);
    std::string_view entry = value.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    DomainEntry e;
    if (!entry.empty() && entry.front() == '~') {
      e.included = false;
      entry.remove_prefix(1);
    }
    // A lone "/" both starts and ends with "/", so it counts as a regex and is dropped too.
    const bool regex = !entry.empty() && entry.front() == '/' && entry.back() == '/';
    if (!regex) {
      e.domain = std::string(entry);
      out.push_back(std::move(e));
    }
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return out;
}

// Returns the parts, or the reason of the first option that fails. The line is read as-is: no
// trimming and no comment handling.
Parsed<NetworkLineParts, NetworkRuleRejection> split_network_line(std::string_view line) {
  NetworkLineParts parts;
  std::size_t pattern_start = 0;
  if (line.size() >= 2 && line[0] == '@' && line[1] == '@') {
    parts.is_exception = true;
    pattern_start = 2;
  }
  std::size_t pattern_end = line.size();
  // rfind picks the last "$", so "a$b$script" keeps "a$b" as its pattern and has one option.
  const std::size_t dollar = line.rfind('$');
  // A "$" inside the "@@" prefix cannot start options.
  if (dollar != std::string_view::npos && dollar >= pattern_start) {
    pattern_end = dollar;
    // options is set only when a "$" is found, so a line without one has no option list at all,
    // rather than an empty one.
    std::vector<NetworkOption> options;
    std::string_view text = line.substr(dollar + 1);
    std::size_t start = 0;
    // Each comma starts a new piece, so a trailing comma adds an empty piece that is refused as
    // UnknownOption.
    while (true) {
      const std::size_t comma = text.find(',', start);
      const std::string_view piece =
          text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      auto opt = parse_option(piece);
      // Returns at the first failing piece; the pieces after it are never parsed.
      if (!opt) return opt.reason();
      options.push_back(std::move(opt).value());
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    parts.options = std::move(options);
  }
  std::string_view pattern = line.substr(pattern_start, pattern_end - pattern_start);
  // "||" is tested before "|", so a doubled bar is a hostname anchor. A line of just "||" gives an
  // empty pattern with that anchor.
  if (pattern.size() >= 2 && pattern[0] == '|' && pattern[1] == '|') {
    parts.left_anchor = LeftAnchor::Hostname;
    pattern.remove_prefix(2);
  } else if (!pattern.empty() && pattern[0] == '|') {
    parts.left_anchor = LeftAnchor::Start;
    pattern.remove_prefix(1);
  }
  // The right anchor is looked for only after the left one is removed, so a lone "|" is a left
  // anchor with an empty pattern, not both.
  if (!pattern.empty() && pattern.back() == '|') {
    parts.right_anchor = true;
    pattern.remove_suffix(1);
  }
  parts.pattern = std::string(pattern);
  return parts;
}

// Each case returns a string literal, and "unknown" is reached only for a value outside the listed
// enumerators.
const char* rejection_name(NetworkRuleRejection reason) {
  switch (reason) {
    case R::UnknownOption: return "unknown-option";
    case R::NegatedBadfilter: return "negated-badfilter";
    case R::NegatedImportant: return "negated-important";
    case R::NegatedMatchCase: return "negated-match-case";
    case R::NegatedTag: return "negated-tag";
    case R::NegatedRedirect: return "negated-redirect";
    case R::NegatedRedirectRule: return "negated-redirect-rule";
    case R::NegatedRemoveparam: return "negated-removeparam";
    case R::NegatedGenerichide: return "negated-generichide";
    case R::NegatedDocument: return "negated-document";
    case R::NegatedAll: return "negated-all";
    case R::MissingRedirectResource: return "missing-redirect-resource";
    case R::MissingRemoveparamValue: return "missing-removeparam-value";
    case R::BadRemoveparamValue: return "bad-removeparam-value";
    case R::EmptyDomainList: return "empty-domain-list";
    case R::CspWithTypes: return "csp-with-types";
    case R::SeveralValueOptions: return "several-value-options";
    case R::MatchCaseWithoutRegex: return "match-case-without-regex";
    case R::GenerichideWithoutException: return "generichide-without-exception";
    case R::RemoveparamException: return "removeparam-exception";
    case R::HostWithoutAsciiForm: return "host-without-ascii-form";
    case R::InvalidHost: return "invalid-host";
    case R::MatchesEverything: return "matches-everything";
    case R::RegexOverBudget: return "regex-over-budget";
  }
  return "unknown";
}

}  // namespace filter_engine
