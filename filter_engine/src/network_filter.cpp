#include "filter_engine/network_filter.h"

#include <algorithm>

#include "filter_engine/regex_manager.h"
#include "filter_engine/seahash.h"
#include "filter_engine/url_parser.h"
#include "text_util.h"

namespace filter_engine {
namespace {

using M = NetworkFilterMask;
using K = NetworkOptionKind;
using R = NetworkRuleRejection;

std::uint32_t type_bit(NetworkOptionKind kind) {
  switch (kind) {
    case K::Image: return M::TYPE_IMAGE;
    case K::Media: return M::TYPE_MEDIA;
    case K::Object: return M::TYPE_OBJECT;
    case K::Other: return M::TYPE_OTHER;
    case K::Ping: return M::TYPE_PING;
    case K::Script: return M::TYPE_SCRIPT;
    case K::Stylesheet: return M::TYPE_STYLESHEET;
    case K::Subdocument: return M::TYPE_SUBDOCUMENT;
    case K::XmlHttpRequest: return M::TYPE_XMLHTTPREQUEST;
    case K::Websocket: return M::TYPE_WEBSOCKET;
    case K::Font: return M::TYPE_FONT;
    case K::Document: return M::TYPE_DOCUMENT;
    case K::All: return M::REQUEST_TYPES;
    default: return 0;
  }
}

bool has_wildcard(std::string_view s) { return s.find_first_of("*^") != std::string_view::npos; }

// True for a pattern of only "^", "*" and "://": every URL has a scheme's
// "://" and a separator or its end, so such a pattern narrows nothing.
bool only_separators_and_wildcards(std::string_view s) {
  while (!s.empty()) {
    if (s.starts_with("://")) s.remove_prefix(3);
    else if (s.front() == '^' || s.front() == '*') s.remove_prefix(1);
    else return false;
  }
  return true;
}

void set_bit(std::uint32_t& mask, std::uint32_t bit, bool on) {
  if (on) mask |= bit;
  else mask &= ~bit;
}

// Domain entries are compared with lower-case ASCII request hosts, so they
// are normalised the same way before hashing. An entry without an ASCII form
// keeps its lower-cased text: it can never match, which keeps the rule as
// narrow as it was written.
// An entry "name.*" stands for the name under any public suffix and is kept
// under the name's entity key.
std::uint64_t domain_entry_hash(std::string_view domain) {
  const bool entity = domain.size() > 2 && domain.ends_with(".*");
  if (entity) domain.remove_suffix(2);
  std::string lowered = text::unicode_lowercase(domain);
  if (!text::is_ascii(lowered)) {
    if (auto ascii = domain_to_ascii(lowered)) lowered = std::move(*ascii);
  }
  return entity ? entity_key(seahash(lowered)) : seahash(lowered);
}

void apply_domain_list(NetworkFilter& f, const std::vector<DomainEntry>& entries) {
  std::vector<std::uint64_t> include, exclude;
  for (const auto& e : entries) (e.included ? include : exclude).push_back(domain_entry_hash(e.domain));
  for (auto* list : {&include, &exclude}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  if (!include.empty()) f.include_domains = std::move(include);
  if (!exclude.empty()) f.exclude_domains = std::move(exclude);
}

std::string_view strip_www(std::string_view host) {
  while (text::starts_with(host, "www.")) host.remove_prefix(4);
  return host;
}

template <class T>
std::uint64_t mix(std::uint64_t h, T v) {
  return (h * 33) ^ static_cast<std::uint64_t>(v);
}

// Byte length of the run of token characters at the start of `s`.
std::size_t leading_word_length(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len;
    if (!is_token_code_point(text::decode_utf8(s, i, len))) break;
    i += len;
  }
  return i;
}

std::uint64_t mix_text(std::uint64_t h, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    h = mix(h, text::decode_utf8(s, i, len));
    i += len;
  }
  return h;
}

}  // namespace

std::string network_filter_mask_text(std::uint32_t mask) {
  if (mask == 0) return "0";
  std::string out;
  for (int bit = 31; bit >= 0; --bit) {
    const bool on = (mask >> bit) & 1u;
    if (on || !out.empty()) out.push_back(on ? '1' : '0');
  }
  return out;
}

Parsed<NetworkFilter, NetworkRuleRejection> NetworkFilter::parse(std::string_view line, bool debug) {
  auto split = split_network_line(line);
  if (!split) return split.reason();
  NetworkLineParts& parts = split.value();

  const std::vector<NetworkOption> no_options;
  const std::vector<NetworkOption>& options = parts.options ? *parts.options : no_options;

  // Checks over the whole option list.
  bool has_csp = false, has_type = false;
  int value_options = 0;
  for (const auto& o : options) {
    if (o.kind == K::Csp) has_csp = true;
    if (type_bit(o.kind) != 0) has_type = true;
    if (o.kind == K::Redirect || o.kind == K::RedirectRule || o.kind == K::Csp || o.kind == K::Removeparam) {
      ++value_options;
    }
  }
  if (has_csp && has_type) return R::CspWithTypes;
  if (value_options > 1) return R::SeveralValueOptions;

  NetworkFilter f;
  f.mask = M::DEFAULT | (parts.is_exception ? M::EXCEPTION : 0);
  std::uint32_t positive = 0, negative = 0;
  for (const auto& o : options) {
    switch (o.kind) {
      case K::DomainList: apply_domain_list(f, o.domains); break;
      case K::ThirdParty: f.mask &= ~(o.enabled ? M::FIRST_PARTY : M::THIRD_PARTY); break;
      case K::FirstParty: f.mask &= ~(o.enabled ? M::THIRD_PARTY : M::FIRST_PARTY); break;
      case K::Important: f.mask |= M::IMPORTANT; break;
      case K::MatchCase: f.mask |= M::MATCH_CASE; break;
      case K::Badfilter: f.mask |= M::BAD_FILTER; break;
      case K::Generichide: f.mask |= M::GENERIC_HIDE; break;
      case K::Tag: f.tag = o.value.value_or(""); break;
      case K::Redirect:
        f.mask |= M::REDIRECT | M::ALSO_BLOCK_REDIRECT;
        f.option_value = o.value;
        break;
      case K::RedirectRule:
        f.mask |= M::REDIRECT;
        f.option_value = o.value;
        break;
      case K::Csp:
        f.mask |= M::CSP | M::TYPE_DOCUMENT;
        f.option_value = o.value;
        break;
      case K::Removeparam:
        f.mask |= M::REMOVEPARAM;
        f.option_value = o.value;
        break;
      default:
        (o.enabled ? positive : negative) |= type_bit(o.kind);
        break;
    }
  }

  f.mask |= positive;
  const bool removeparam = f.has(M::REMOVEPARAM);
  if (!removeparam && (negative & M::BASIC_TYPES) != 0) f.mask |= M::BASIC_TYPES;
  if ((positive & M::REQUEST_TYPES) == 0) f.mask |= removeparam ? 0x20000280u : M::BASIC_TYPES;

  if (parts.left_anchor == LeftAnchor::Hostname) f.mask |= M::HOSTNAME_ANCHOR;
  if (parts.left_anchor == LeftAnchor::Start) f.mask |= M::LEFT_ANCHOR;
  if (parts.right_anchor) f.mask |= M::RIGHT_ANCHOR;

  std::string_view pattern = parts.pattern;
  set_bit(f.mask, M::WILDCARD_PATTERN, has_wildcard(pattern));
  if (pattern.size() >= 2 && pattern.front() == '/' && pattern.back() == '/') {
    f.mask |= M::COMPLETE_REGEX;
  } else if (f.has(M::MATCH_CASE)) {
    return R::MatchCaseWithoutRegex;
  }

  // Host part of a "||" pattern.
  std::optional<std::string_view> host;
  if (parts.left_anchor == LeftAnchor::Hostname) {
    if (!has_wildcard(pattern)) {
      const std::size_t slash = pattern.find('/');
      if (slash != std::string_view::npos) {
        host = pattern.substr(0, slash);
        f.mask |= M::LEFT_ANCHOR;
        pattern.remove_prefix(slash);
      } else {
        host = pattern;
        pattern = {};
      }
    } else {
      const std::size_t cut = pattern.find_first_of("/^*");
      host = pattern.substr(0, cut);
      const char at = pattern[cut];
      if (at == '*') f.mask |= M::WILDCARD_AFTER_HOSTNAME;
      if (cut == pattern.size() - 1 && at == '^') {
        f.mask &= ~M::WILDCARD_PATTERN;
        f.mask |= M::RIGHT_ANCHOR;
        pattern = {};
      } else {
        f.mask |= M::LEFT_ANCHOR;
        pattern.remove_prefix(cut);
        set_bit(f.mask, M::WILDCARD_PATTERN, has_wildcard(pattern));
      }
    }
  }

  if (!pattern.empty()) {
    if (pattern.back() == '*') pattern.remove_suffix(1);
    if (!pattern.empty() && pattern.front() == '*') {
      pattern.remove_prefix(1);
      f.mask &= ~M::LEFT_ANCHOR;
    } else if (f.has(M::LEFT_ANCHOR)) {
      constexpr std::uint32_t schemes = M::SCHEME_HTTP | M::SCHEME_HTTPS;
      if (pattern == "ws://") {
        f.mask &= ~(M::LEFT_ANCHOR | schemes | M::TYPE_WEBSOCKET);
        f.mask |= M::TYPE_WEBSOCKET;
        pattern = {};
      } else if (pattern == "http://" || pattern == "https://" || pattern == "http*://") {
        f.mask &= ~(M::LEFT_ANCHOR | schemes);
        f.mask |= pattern == "http://" ? M::SCHEME_HTTP : pattern == "https://" ? M::SCHEME_HTTPS : schemes;
        pattern = {};
      }
    }
    set_bit(f.mask, M::WILDCARD_PATTERN, has_wildcard(pattern));
    if (!pattern.empty()) {
      // Regular expressions keep their case: lower-casing would turn "\D"
      // into "\d". The matcher compiles them case-insensitively instead.
      const bool keep_case = f.has(M::MATCH_CASE) || f.has(M::COMPLETE_REGEX);
      f.pattern = FilterPattern::single(keep_case ? std::string(pattern) : text::ascii_lowercase(pattern));
    }
  }

  bool host_failed = false;
  if (host) {
    std::string normalised = text::unicode_lowercase(strip_www(*host));
    if (!text::is_ascii(normalised)) {
      if (auto ascii = domain_to_ascii(normalised)) normalised = std::move(*ascii);
      else host_failed = true;
    }
    f.hostname = std::move(normalised);
  }

  if (f.has(M::GENERIC_HIDE) && !parts.is_exception) return R::GenerichideWithoutException;
  if (parts.is_exception && removeparam) return R::RemoveparamException;
  if (host_failed) return R::HostWithoutAsciiForm;

  if (((positive | negative) & M::REQUEST_TYPES) == 0 && f.has(M::HOSTNAME_ANCHOR) &&
      f.has(M::RIGHT_ANCHOR) && !removeparam && !parts.right_anchor) {
    f.mask |= M::REQUEST_TYPES;
  }
  f.mask &= ~negative;

  // "||", "@@", "*" and the like: nothing narrows such a rule (no pattern,
  // no host, no option, not even a scheme), so it would block or allow
  // every request.
  // So do "//" (an empty regular expression), "|h" up to "|http" (the
  // start of every http and https URL) and patterns of nothing but
  // separators, wildcards and "://" ("^", "*^", "://"): one "@@^" would
  // cancel every block of a list.
  const std::uint32_t schemes = M::SCHEME_HTTP | M::SCHEME_HTTPS;
  if ((!f.hostname || f.hostname->empty()) && !parts.options && (f.mask & schemes) == schemes) {
    if (f.pattern.is_empty()) return R::MatchesEverything;
    if (f.pattern.kind == FilterPattern::Kind::Single) {
      const std::string_view text = f.pattern.texts.front();
      if (f.has(M::COMPLETE_REGEX) && text == "//") return R::MatchesEverything;
      if (!f.has(M::COMPLETE_REGEX) && only_separators_and_wildcards(text)) return R::MatchesEverything;
      if (f.has(M::LEFT_ANCHOR) && !f.has(M::RIGHT_ANCHOR) && !f.has(M::COMPLETE_REGEX) && !text.empty() &&
          std::string_view("http").starts_with(text))
        return R::MatchesEverything;
    }
  }

  // Whole regexes can ask for any amount of memory ("\p{L}{1000}"); a
  // translated wildcard only grows with its length. Both are tried once
  // here rather than on every check that reaches them.
  if (f.pattern.kind == FilterPattern::Kind::Single && (f.has(M::COMPLETE_REGEX) || (f.has(M::WILDCARD_PATTERN) &&
                                                                                     f.pattern.texts.front().size() > 256))) {
    if (!rule_regex_fits_budget(f.mask, f.pattern.texts.front())) return R::RegexOverBudget;
  }

  if (debug) f.raw_line = std::string(line);
  f.id = seahash(line);
  return f;
}

NetworkFilterTokens NetworkFilter::tokens(TokenBuffer& buffer) const {
  buffer.clear();
  if (include_domains && include_domains->size() == 1 && !exclude_domains) buffer.push(include_domains->front());

  if (pattern.kind == FilterPattern::Kind::Single && !has(M::COMPLETE_REGEX)) {
    // A pattern token is only a safe index key when it is a whole token of
    // every URL the pattern matches. Without a left anchor the first token
    // may be the tail of a longer word ("ads/" matches ".../loads/"), and
    // without a right anchor the last token may be the head of one.
    // The leading word is cut off before tokenizing rather than left to the
    // tokenizer's skip-first rule, which spares a word that runs to the end:
    // "swf|" matches ".../file.xswf", whose token is "xswf", not "swf".
    std::string_view text = pattern.texts.front();
    if (!has(M::LEFT_ANCHOR)) text.remove_prefix(leading_word_length(text));
    tokenize(text, false, !has(M::RIGHT_ANCHOR), buffer);
  }

  if (hostname) {
    std::string_view h = *hostname;
    if (has(M::WILDCARD_AFTER_HOSTNAME)) {
      const std::size_t dot = h.rfind('.');
      h = dot == std::string_view::npos ? std::string_view{} : h.substr(0, dot);
    }
    tokenize(h, false, false, buffer);
  }

  if (buffer.count == 0 && has(M::REMOVEPARAM) && option_value && is_removeparam_name(*option_value)) {
    tokenize(text::ascii_lowercase(*option_value), false, false, buffer);
  }

  if (buffer.count == 0 && include_domains && !exclude_domains) {
    return {NetworkFilterTokens::Kind::DomainTokens, *include_domains};
  }

  const std::uint32_t schemes = mask & (M::SCHEME_HTTP | M::SCHEME_HTTPS);
  if (schemes == M::SCHEME_HTTP) buffer.push(seahash("http"));
  else if (schemes == M::SCHEME_HTTPS) buffer.push(seahash("https"));
  return {NetworkFilterTokens::Kind::TokenList, buffer.view()};
}

namespace {
std::uint64_t fingerprint_of(const NetworkFilter& f, std::uint32_t mask) {
  std::uint64_t h = static_cast<std::uint64_t>(mask) ^ 0x2B920u;
  if (f.option_value) h = mix_text(h, *f.option_value);
  if (f.include_domains) for (auto d : *f.include_domains) h = mix(h, d);
  if (f.exclude_domains) for (auto d : *f.exclude_domains) h = mix(h, d);
  std::string joined;
  for (std::size_t i = 0; i < f.pattern.texts.size(); ++i) {
    if (i) joined.push_back('|');
    joined += f.pattern.texts[i];
  }
  // Regular expressions are stored with their case, but pairing with a
  // "badfilter" rule ignores case unless the rule is match-case.
  if (f.has(NetworkFilterMask::COMPLETE_REGEX) && !f.has(NetworkFilterMask::MATCH_CASE)) {
    joined = text::ascii_lowercase(joined);
  }
  h = mix_text(h, joined);
  if (f.hostname) h = mix_text(h, *f.hostname);
  return h;
}
}  // namespace

std::uint64_t NetworkFilter::fingerprint() const { return fingerprint_of(*this, mask); }
std::uint64_t NetworkFilter::fingerprint_without_badfilter() const {
  return fingerprint_of(*this, mask & ~NetworkFilterMask::BAD_FILTER);
}

}  // namespace filter_engine
