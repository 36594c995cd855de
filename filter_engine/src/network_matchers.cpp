#include "filter_engine/network_matchers.h"

#include "filter_engine/network_filter.h"

namespace filter_engine {
namespace {

using Mask = NetworkFilterMask;

bool any_equal(const PatternList& patterns, std::string_view text) {
  for (std::size_t i = 0; i < patterns.size(); ++i)
    if (patterns[i] == text) return true;
  return false;
}

bool any_prefix(const PatternList& patterns, std::string_view text) {
  for (std::size_t i = 0; i < patterns.size(); ++i)
    if (text.starts_with(patterns[i])) return true;
  return false;
}

bool any_suffix(const PatternList& patterns, std::string_view text) {
  if (patterns.size() == 0) return true;
  for (std::size_t i = 0; i < patterns.size(); ++i)
    if (text.ends_with(patterns[i])) return true;
  return false;
}

bool any_substring(const PatternList& patterns, std::string_view text) {
  for (std::size_t i = 0; i < patterns.size(); ++i)
    if (text.find(patterns[i]) != std::string_view::npos) return true;
  return false;
}

// The longest run of a wildcard pattern between "*" and "^" signs: every
// other character of the pattern is literal, so the pattern can only match
// a text holding that run. A backslash is not escaped by the translation
// ("\d" stays a digit class), so a pattern holding one has no run that is
// sure to be literal.
std::string_view longest_literal(std::string_view pattern) {
  if (pattern.find('\\') != std::string_view::npos) return {};
  std::string_view best;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= pattern.size(); ++i) {
    if (i == pattern.size() || pattern[i] == '*' || pattern[i] == '^') {
      if (i - start > best.size()) best = pattern.substr(start, i - start);
      start = i + 1;
    }
  }
  return best;
}

// False only when no pattern can match `text`; spares the regex engine
// most of the wildcard rules a request reaches.
bool wildcard_may_match(std::uint32_t mask, const PatternList& patterns, std::string_view text) {
  if ((mask & Mask::COMPLETE_REGEX) || patterns.size() == 0) return true;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const std::string_view literal = longest_literal(patterns[i]);
    if (literal.empty() || text.find(literal) != std::string_view::npos) return true;
  }
  return false;
}

// The pairs a URL matched by one pattern holds.
BytePairSet pattern_pairs(std::string_view pattern, bool wildcard) {
  BytePairSet out;
  if (!wildcard) {
    out.add_pairs(pattern);
    return out;
  }
  // As in longest_literal: with a backslash no run is sure to be literal.
  if (pattern.find('\\') != std::string_view::npos) return out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= pattern.size(); ++i) {
    if (i == pattern.size() || pattern[i] == '*' || pattern[i] == '^') {
      out.add_pairs(pattern.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

BytePairSet required_byte_pairs(std::uint32_t mask, const PatternList& patterns, std::string_view rule_host) {
  BytePairSet out;
  // check_pattern finds the host part in the URL before anything else.
  if (mask & Mask::HOSTNAME_ANCHOR) out.add_pairs(rule_host);
  if ((mask & Mask::COMPLETE_REGEX) || patterns.size() == 0) return out;
  const bool wildcard = (mask & Mask::WILDCARD_PATTERN) != 0;
  BytePairSet common = pattern_pairs(patterns[0], wildcard);
  for (std::size_t i = 1; i < patterns.size(); ++i) common.keep_common(pattern_pairs(patterns[i], wildcard));
  out.add_all(common);
  return out;
}

bool check_hostname_anchor(std::string_view f, std::string_view h, bool wildcard_after) {
  if (f.empty()) return true;
  if (h.size() < f.size()) return false;
  if (h.size() == f.size()) return h == f;
  const std::size_t p = h.find(f);
  if (p == std::string_view::npos) return false;
  const std::size_t end = p + f.size();
  const bool end_ok = wildcard_after || f.back() == '.' || (end < h.size() && h[end] == '.');
  if (p == 0) return end_ok;
  const bool start_ok = f.front() == '.' || h[p - 1] == '.';
  if (end == h.size()) return start_ok;
  return start_ok && end_ok;
}

bool check_pattern(std::uint32_t mask, const PatternList& patterns, std::string_view rule_host,
                   std::uint64_t rule_position, const FilterRequest& request, RegexManager& regexes) {
  const std::string_view url = (mask & Mask::MATCH_CASE) ? request.url : request.url_lower;
  const bool left = (mask & Mask::LEFT_ANCHOR) != 0;
  const bool right = (mask & Mask::RIGHT_ANCHOR) != 0;
  const bool none = patterns.size() == 0;

  if ((mask & Mask::HOSTNAME_ANCHOR) == 0) {
    if (mask & (Mask::WILDCARD_PATTERN | Mask::COMPLETE_REGEX))
      return wildcard_may_match(mask, patterns, url) && regexes.matches(mask, patterns, rule_position, url);
    if (left && right) return none || any_equal(patterns, url);
    if (left) return none || any_prefix(patterns, url);
    if (right) return any_suffix(patterns, url);
    return none || any_substring(patterns, url);
  }

  if (!check_hostname_anchor(rule_host, request.hostname, (mask & Mask::WILDCARD_AFTER_HOSTNAME) != 0)) return false;
  const std::size_t at = url.find(rule_host);
  // The host is part of the URL, so this only fails when the rule's host
  // part has letters the URL spells otherwise.
  if (at == std::string_view::npos) return false;
  const std::string_view rest = url.substr(at + rule_host.size());

  if (mask & Mask::WILDCARD_PATTERN)
    return wildcard_may_match(mask, patterns, rest) && regexes.matches(mask, patterns, rule_position, rest);
  if (left && right) return none || any_equal(patterns, rest);
  if (right) return none ? std::string_view(request.hostname).ends_with(rule_host) : any_suffix(patterns, url);
  if (left) return none || any_prefix(patterns, rest);
  return none || any_substring(patterns, rest);
}

}  // namespace filter_engine
