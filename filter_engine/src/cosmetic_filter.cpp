/*
 * Parses one cosmetic rule line of the form hosts, marker, body into a CosmeticFilter or a
 * rejection reason. parse splits the line at its first two '#' and classifies the marker between
 * them. It turns the host part into sorted hash lists with parse_cosmetic_hostnames, then reads
 * the body either as scriptlet arguments or as a selector that split_cosmetic_action may separate
 * from a trailing action. The JSON helpers serialise selectors and actions, generic_copy derives a
 * host-free copy of exclusion-only hiding rules, and the label helpers produce the hashes a page
 * host is looked up by.
 */
#include "filter_engine/cosmetic_filter.h"

#include <algorithm>

#include "filter_engine/filter_set.h"
#include "filter_engine/scriptlet_args.h"
#include "filter_engine/seahash.h"
#include "filter_engine/url_parser.h"
#include "text_util.h"

namespace filter_engine {
namespace {

using R = CosmeticRuleRejection;

// When no names of this kind were given, out stays untouched, so an absent list rather than an
// empty one marks that case. Given names are stored sorted.
void finish_list(std::vector<std::uint64_t>& v, std::optional<std::vector<std::uint64_t>>& out) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  out = std::move(v);
}

// Selectors and style declarations end up inside a <style> element, so none
// of these may appear in them.
bool breaks_out_of_style(std::string_view s) { return s.find_first_of("<{}") != std::string_view::npos; }

}  // namespace

const char* rejection_name(CosmeticRuleRejection reason) {
  switch (reason) {
    case R::NoSeparator: return "no-separator";
    case R::UnsupportedMarker: return "unsupported-marker";
    case R::GenericException: return "generic-exception";
    case R::HostPartInBrackets: return "host-part-in-brackets";
    case R::HostWithoutAsciiForm: return "host-without-ascii-form";
    case R::EmptySelector: return "empty-selector";
    case R::GenericScriptlet: return "generic-scriptlet";
    case R::BadScriptletArguments: return "bad-scriptlet-arguments";
    case R::CaretSelector: return "caret-selector";
    case R::UnclosedAction: return "unclosed-action";
    case R::GenericAction: return "generic-action";
    case R::ExceptionWithExclusions: return "exception-with-exclusions";
    case R::UnsafeSelector: return "unsafe-selector";
  }
  return "unknown";
}

std::string json_quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// The type is always css-selector; op.kind is not read.
std::string to_json(const CosmeticFilterOperator& op) {
  return "{\"type\":\"css-selector\",\"arg\":" + json_quote(op.arg) + "}";
}

// Remove carries no argument, while the other kinds quote theirs. "{}" covers values outside the
// enumerators.
std::string to_json(const CosmeticFilterAction& action) {
  switch (action.kind) {
    case CosmeticFilterAction::Kind::Remove: return "{\"type\":\"remove\"}";
    case CosmeticFilterAction::Kind::Style: return "{\"type\":\"style\",\"arg\":" + json_quote(action.arg) + "}";
    case CosmeticFilterAction::Kind::RemoveAttr:
      return "{\"type\":\"remove-attr\",\"arg\":" + json_quote(action.arg) + "}";
    case CosmeticFilterAction::Kind::RemoveClass:
      return "{\"type\":\"remove-class\",\"arg\":" + json_quote(action.arg) + "}";
  }
  return "{}";
}

// Splits the host part on commas and hashes each name. A leading '~' sends a name to the exclusion
// lists, and a ".*" suffix, stripped before hashing, sends it to the entity lists. Empty pieces
// are skipped. Pieces starting with '/' are skipped but remembered: if nothing else was given, as
// in "/re/", the rule is refused, while "a.com,/re/" keeps a.com.
Parsed<CosmeticHostLists, CosmeticRuleRejection> parse_cosmetic_hostnames(std::string_view text) {
  if (!text.empty() && text.front() == '[') return R::HostPartInBrackets;
  std::vector<std::uint64_t> inc_host, exc_host, inc_ent, exc_ent;
  bool saw_regex = false;
  std::size_t start = 0;
  // The loop runs while start <= size, and after the last piece it moves start past the end, so
  // the text after the last comma is still taken. A trailing comma only yields an empty piece.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (piece.empty()) continue;
    const bool negated = piece.front() == '~';
    const bool entity = piece.size() >= 2 && text::ends_with(piece, ".*");
    std::string_view name = piece;
    if (negated) name.remove_prefix(1);
    if (entity && name.size() >= 2) name.remove_suffix(2);
    else if (entity) name = {};  // "~.*" style remnants
    if (!name.empty() && name.front() == '/') {
      saw_regex = true;
      continue;
    }
    // Page hosts are looked up lower-cased and in ASCII form, so the rule's
    // names are normalised the same way before hashing.
    std::string normalised = text::unicode_lowercase(name);
    // Lowercasing happens before the conversion. A name that domain_to_ascii cannot convert, or
    // converts to nothing, rejects the whole rule.
    if (!text::is_ascii(normalised)) {
      auto ascii = domain_to_ascii(normalised);
      if (!ascii || ascii->empty()) return R::HostWithoutAsciiForm;
      normalised = std::move(*ascii);
    }
    const std::uint64_t h = seahash(normalised);
    if (entity) (negated ? exc_ent : inc_ent).push_back(h);
    else (negated ? exc_host : inc_host).push_back(h);
  }
  CosmeticHostLists lists;
  finish_list(inc_host, lists.include_hostnames);
  finish_list(exc_host, lists.exclude_hostnames);
  finish_list(inc_ent, lists.include_entities);
  finish_list(exc_ent, lists.exclude_entities);
  if (saw_regex && !lists.include_hostnames && !lists.exclude_hostnames && !lists.include_entities &&
      !lists.exclude_entities) {
    return R::UnsupportedMarker;
  }
  return lists;
}

// A leading '^' is refused. Markers are tried in table order, and the first one found anywhere in
// the selector wins. The selector must then end in ')', and the argument is what lies between the
// marker and that last ')': ".x:style(color: red)" gives selector ".x" and argument "color: red".
// Arguments of the non-style actions may not start with a quote or '/'.
Parsed<SplitCosmeticAction, CosmeticRuleRejection> split_cosmetic_action(std::string_view selector) {
  if (!selector.empty() && selector.front() == '^') return R::CaretSelector;
  struct Marker {
    std::string_view text;
    CosmeticFilterAction::Kind kind;
  };
  static constexpr Marker kMarkers[] = {
      {":style(", CosmeticFilterAction::Kind::Style},
      {":remove-attr(", CosmeticFilterAction::Kind::RemoveAttr},
      {":remove-class(", CosmeticFilterAction::Kind::RemoveClass},
  };
  for (const auto& m : kMarkers) {
    const std::size_t at = selector.find(m.text);
    if (at == std::string_view::npos) continue;
    if (selector.back() != ')') return R::UnclosedAction;
    const std::size_t arg_start = at + m.text.size();
    const std::string_view arg = selector.substr(arg_start, selector.size() - 1 - arg_start);
    if (m.kind != CosmeticFilterAction::Kind::Style && !arg.empty() &&
        (arg.front() == '"' || arg.front() == '\'' || arg.front() == '/')) {
      return R::UnsupportedMarker;
    }
    return SplitCosmeticAction{std::string(selector.substr(0, at)), CosmeticFilterAction{m.kind, std::string(arg)}};
  }
  // ":remove()" is nine characters long, so size > 8 admits a bare ":remove()" with an empty
  // selector, and the 9 in substr cuts exactly that suffix.
  if (selector.size() > 8 && text::ends_with(selector, ":remove()")) {
    return SplitCosmeticAction{std::string(selector.substr(0, selector.size() - 9)),
                               CosmeticFilterAction{CosmeticFilterAction::Kind::Remove, {}}};
  }
  return SplitCosmeticAction{std::string(selector), std::nullopt};
}

// An exception marker ("@" or "@?") with nothing before the first '#' is refused at once, and "?"
// counts as an empty marker. The body after the second '#' must not be blank once trimmed. Body
// errors are checked before ExceptionWithExclusions, so they are the ones reported, and raw_line
// is kept only when debug is set.
Parsed<CosmeticFilter, CosmeticRuleRejection> CosmeticFilter::parse(std::string_view line, bool debug,
                                                                    std::uint8_t permission) {
  const std::size_t first = line.find('#');
  if (first == std::string_view::npos) return R::NoSeparator;
  const std::size_t second = line.find('#', first + 1);
  if (second == std::string_view::npos) return R::UnsupportedMarker;
  const std::string_view marker = line.substr(first + 1, second - first - 1);
  bool exception;
  if (marker.empty() || marker == "?") {
    exception = false;
  } else if (marker == "@" || marker == "@?") {
    exception = true;
    if (first == 0) return R::GenericException;
  } else {
    return R::UnsupportedMarker;
  }

  CosmeticFilter f;
  const std::string_view host_part = line.substr(0, first);
  if (!host_part.empty()) {
    auto lists = parse_cosmetic_hostnames(host_part);
    if (!lists) return lists.reason();
    f.include_hostnames = std::move(lists->include_hostnames);
    f.exclude_hostnames = std::move(lists->exclude_hostnames);
    f.include_entities = std::move(lists->include_entities);
    f.exclude_entities = std::move(lists->exclude_entities);
  }
  // A host part of nothing but "," names no host; such a rule is generic
  // and must pass the same checks as one without a host part.
  const bool names_a_host = !f.is_generic();
  if (exception && !names_a_host) return R::GenericException;

  const std::string_view body = line.substr(second + 1);
  const std::string_view trimmed = trim_unicode_space(body);
  if (trimmed.empty()) return R::EmptySelector;

  // Scriptlet detection uses the untrimmed body, and args is what lies between "+js(" and the
  // final ')': "+js(noop)" gives "noop", and "+js()" gives an empty text. The arguments are stored
  // as the single selector operator, with the SCRIPTLET bit set.
  if (body.size() >= 5 && text::starts_with(body, "+js(") && text::ends_with(line, ")")) {
    if (!names_a_host) return R::GenericScriptlet;
    const std::string_view args = body.substr(4, body.size() - 5);
    if (!parse_scriptlet_args(args)) return R::BadScriptletArguments;
    f.selector.push_back({CosmeticFilterOperator::Kind::CssSelector, std::string(args)});
    f.mask |= CosmeticFilterMask::SCRIPTLET;
  } else {
    // Otherwise the trimmed body is split, so surrounding blanks never reach the selector or the
    // ')' check.
    auto split = split_cosmetic_action(trimmed);
    if (!split) return split.reason();
    if (!names_a_host && split->action) return R::GenericAction;
    if (breaks_out_of_style(split->selector) || (split->action && breaks_out_of_style(split->action->arg))) {
      return R::UnsafeSelector;
    }
    f.selector.push_back({CosmeticFilterOperator::Kind::CssSelector, std::move(split->selector)});
    f.action = std::move(split->action);
  }

  if (exception && (f.exclude_hostnames || f.exclude_entities)) return R::ExceptionWithExclusions;
  if (exception) f.mask |= CosmeticFilterMask::EXCEPTION;
  f.permission = permission;
  if (debug) f.raw_line = std::string(line);
  return f;
}

// Only a plain hiding rule whose host part lists exclusions and no inclusions gets a copy. The
// copy keeps the selector, mask, permission and raw_line but no host lists, so it applies to every
// page.
std::optional<CosmeticFilter> CosmeticFilter::generic_copy() const {
  if (include_hostnames || include_entities) return std::nullopt;
  if (!exclude_hostnames && !exclude_entities) return std::nullopt;
  if (action || is_scriptlet()) return std::nullopt;
  CosmeticFilter copy;
  copy.selector = selector;
  copy.mask = mask;
  copy.permission = permission;
  copy.raw_line = raw_line;
  return copy;
}

// Hashes each suffix of host[0, end) that begins after a '.' lying before start, shortest first,
// then host[0, end) itself. Dots at or after start are never split. For "a.b.example.co.uk" with
// end 17 and start 4, this gives "example.co.uk", "b.example.co.uk" and the full host. end is
// clamped to the host and start to end; end 0 gives nothing.
std::vector<std::uint64_t> hostname_label_hashes(std::string_view host, std::size_t end, std::size_t start) {
  std::vector<std::uint64_t> out;
  end = std::min(end, host.size());
  if (end == 0) return out;
  start = std::min(start, end);
  for (std::size_t d = start; d-- > 0;) {
    if (host[d] == '.') out.push_back(seahash(host.substr(d + 1, end - d - 1)));
  }
  out.push_back(seahash(host.substr(0, end)));
  return out;
}

// p is the host index of the first dot inside domain. The suffix hashes of host[0, p) come first,
// then entity_key of each, then the hash of what follows p. For "x.example.co.uk" with domain
// "example.co.uk", p is 9, giving "example", "x.example", their entity keys, then "co.uk". A
// domain without a dot, or longer than the host, gives nothing.
std::vector<std::uint64_t> entity_label_hashes(std::string_view host, std::string_view domain) {
  const std::size_t dot_in_domain = domain.find('.');
  if (dot_in_domain == std::string_view::npos || domain.size() > host.size()) return {};
  const std::size_t p = host.size() - domain.size() + dot_in_domain;
  std::vector<std::uint64_t> out = hostname_label_hashes(host, p, p);
  const std::size_t names = out.size();
  for (std::size_t i = 0; i < names; ++i) out.push_back(entity_key(out[i]));
  out.push_back(seahash(host.substr(p + 1)));
  return out;
}

}  // namespace filter_engine
