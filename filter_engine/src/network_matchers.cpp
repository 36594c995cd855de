#include "filter_engine/network_matchers.h"

#include <algorithm>
#include <string>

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

// The pairs a URL matched by a wildcard pattern holds: those of its runs
// between "*" and "^". As in longest_literal, with a backslash no run is
// sure to be literal.
BytePairSet wildcard_literal_pairs(std::string_view pattern) {
  BytePairSet out;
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

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether the text after "(?" opens a group the reader may skip whole.
bool known_group_opening(std::string_view rest) {
  if (rest.empty()) return false;
  if (std::string_view(":P=!<").find(rest.front()) != std::string_view::npos) return true;
  std::size_t i = 0;
  while (i < rest.size() && std::string_view("imsU-").find(rest[i]) != std::string_view::npos) ++i;
  return i > 0 && i < rest.size() && (rest[i] == ':' || rest[i] == ')');
}

}  // namespace

// The pairs a text matched by the RE2 expression `re` holds: those of the
// runs of literal characters at its top level, where every match has them
// in a row. Deliberately narrow, so that what it keeps is sure:
//  - an alternation at the top level, a "(?" group of another kind than
//    the ones RE2 knows (non-capturing, named, look-around, the flags
//    i, m, s and U, none of which changes the bytes of a literal beyond
//    its ASCII case), or an escape of a letter or digit other than the
//    one-character classes and word boundaries (\x2d, \Q, \p{..} stand
//    for other text) make it give up;
//  - groups, classes, ".", "^", "$" and the one-character escapes end a run;
//  - a quantifier takes its character out of the run and ends it;
//  - non-ASCII bytes, and k and s, end a run: a case-insensitive
//    expression matches them in other spellings (U+212A, U+017F) that
//    ASCII lower-casing of the URL does not bring back.
BytePairSet regex_literal_pairs(std::string_view re) {
  BytePairSet out;
  std::string run;
  bool gave_up = false;
  auto end_run = [&] {
    out.add_pairs(run);
    run.clear();
  };
  auto give_up = [&] {
    gave_up = true;
    return BytePairSet{};
  };
  // Index just past the class that opens at `i` ("[" already seen at i).
  auto skip_class = [&](std::size_t i) {
    ++i;
    if (i < re.size() && re[i] == '^') ++i;
    if (i < re.size() && re[i] == ']') ++i;  // a leading "]" is literal
    while (i < re.size() && re[i] != ']') {
      if (re[i] == '\\') {
        i += 2;
      } else if (re[i] == '[' && i + 1 < re.size() && re[i + 1] == ':') {
        const std::size_t close = re.find(":]", i + 2);
        i = close == std::string_view::npos ? re.size() : close + 2;
      } else {
        ++i;
      }
    }
    return i + 1;
  };
  std::size_t i = 0;
  while (i < re.size() && !gave_up) {
    const char c = re[i];
    if (c == '|') return give_up();
    if (c == '(') {
      if (i + 1 < re.size() && re[i + 1] == '?' && !known_group_opening(re.substr(i + 2))) return give_up();
      end_run();
      // Skip the group with what it nests.
      int depth = 0;
      while (i < re.size()) {
        if (re[i] == '\\') {
          i += 2;
          continue;
        }
        if (re[i] == '[') {
          i = skip_class(i);
          continue;
        }
        if (re[i] == '(') ++depth;
        if (re[i] == ')' && --depth == 0) break;
        ++i;
      }
      ++i;
      continue;
    }
    if (c == '[') {
      end_run();
      i = skip_class(i);
      continue;
    }
    if (c == '?' || c == '*' || c == '+') {
      if (!run.empty()) run.pop_back();
      end_run();
      ++i;
      continue;
    }
    if (c == '{') {
      // "{n}", "{n,}" or "{n,m}" repeats what comes before; anything else
      // is a literal "{", taken here as the end of a run all the same.
      std::size_t j = i + 1;
      while (j < re.size() && re[j] >= '0' && re[j] <= '9') ++j;
      bool repeat = j > i + 1;
      if (repeat && j < re.size() && re[j] == ',') {
        ++j;
        while (j < re.size() && re[j] >= '0' && re[j] <= '9') ++j;
      }
      repeat = repeat && j < re.size() && re[j] == '}';
      if (repeat) {
        if (!run.empty()) run.pop_back();
        i = j + 1;
      } else {
        ++i;
      }
      end_run();
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= re.size()) return give_up();
      const char e = re[i + 1];
      if (is_ascii_alnum(e)) {
        if (std::string_view("dDwWsSbB").find(e) == std::string_view::npos) return give_up();
        end_run();
      } else if (static_cast<unsigned char>(e) >= 0x80) {
        end_run();
      } else {
        run.push_back(e);
      }
      i += 2;
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    if (c == '.' || c == '^' || c == '$' || b >= 0x80 || c == 'k' || c == 'K' || c == 's' || c == 'S') {
      end_run();
    } else {
      run.push_back(c);
    }
    ++i;
  }
  if (gave_up) return {};
  end_run();
  return out;
}

RequiredPairs required_byte_pairs(std::uint32_t mask, const PatternList& patterns, std::string_view rule_host) {
  RequiredPairs out;
  const bool host_anchor = (mask & Mask::HOSTNAME_ANCHOR) != 0;
  // check_pattern finds the host part in the URL before anything else.
  if (host_anchor) out.common.add_pairs(rule_host);
  if (patterns.size() == 0) return out;
  // How check_pattern reads the patterns: through the regex manager (a
  // whole regex when the mask says so, else a translated wildcard) or as
  // plain text. A "||" rule only goes to the regex manager as a wildcard.
  const bool complete = (mask & Mask::COMPLETE_REGEX) != 0;
  const bool wildcard = (mask & Mask::WILDCARD_PATTERN) != 0;
  const bool through_regex = host_anchor ? wildcard : (wildcard || complete);
  auto pairs_of = [&](std::string_view pattern) {
    if (!through_regex) {
      BytePairSet one;
      one.add_pairs(pattern);
      return one;
    }
    if (complete) {
      RegexBuildFlags flags;
      flags.complete_regex = true;
      return regex_literal_pairs(rule_regex_text(pattern, flags));
    }
    return wildcard_literal_pairs(pattern);
  };
  BytePairSet common = pairs_of(patterns[0]);
  if (patterns.size() > 1) {
    out.alternatives.push_back(common);
    bool all_need_some = !common.empty();
    for (std::size_t i = 1; i < patterns.size(); ++i) {
      const BytePairSet one = pairs_of(patterns[i]);
      common.keep_common(one);
      all_need_some = all_need_some && !one.empty();
      out.alternatives.push_back(one);
    }
    // A pattern needing nothing lets every URL through anyway.
    if (!all_need_some) out.alternatives.clear();
  }
  out.common.add_all(common);
  return out;
}

namespace {

// Calls `visit(end)` for each occurrence of the rule's host part F in the
// request host H that sits on label boundaries, with `end` the offset in H
// just past it, until `visit` returns true. Every occurrence is tried: a
// site picks its own subdomains, and "xtracker.com.tracker.com" must not
// hide "tracker.com" behind a first, misaligned occurrence.
template <typename Visit>
bool for_each_anchored_occurrence(std::string_view f, std::string_view h, bool wildcard_after, Visit&& visit) {
  if (f.empty()) return visit(std::size_t{0});
  if (h.size() < f.size()) return false;
  for (std::size_t p = h.find(f); p != std::string_view::npos; p = h.find(f, p + 1)) {
    const std::size_t end = p + f.size();
    const bool start_ok = p == 0 || f.front() == '.' || h[p - 1] == '.';
    const bool end_ok = end == h.size() || wildcard_after || f.back() == '.' || h[end] == '.';
    if (start_ok && end_ok && visit(end)) return true;
  }
  return false;
}

// A host part written with a port ("host:8080"): the name to meet the
// request host and the ":digits" that must follow the host in the URL.
struct HostAndPort {
  std::string_view name;
  std::string_view port;  // empty, or ":" and digits
};

HostAndPort split_port(std::string_view rule_host) {
  const std::size_t colon = rule_host.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == rule_host.size()) return {rule_host, {}};
  // A ":" inside an IPv6 address ("[::1]") is no port.
  const std::size_t bracket = rule_host.rfind(']');
  if (bracket != std::string_view::npos && colon < bracket) return {rule_host, {}};
  for (std::size_t i = colon + 1; i < rule_host.size(); ++i)
    if (rule_host[i] < '0' || rule_host[i] > '9') return {rule_host, {}};
  return {rule_host.substr(0, colon), rule_host.substr(colon)};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool check_hostname_anchor(std::string_view f, std::string_view h, bool wildcard_after) {
  return for_each_anchored_occurrence(f, h, wildcard_after, [](std::size_t) { return true; });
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

  // The remainder R of the URL is what follows the matched occurrence of
  // the host part inside the URL's own host (never an occurrence in the
  // scheme or the path), and after the rule's port when it names one.
  const HostAndPort host = split_port(rule_host);
  const std::string_view hostname = request.hostname;
  const bool wildcard_after = (mask & Mask::WILDCARD_AFTER_HOSTNAME) != 0;
  auto pattern_matches_after = [&](std::size_t end_in_host) {
    std::size_t from = request.host_start + end_in_host;
    if (host.name.empty()) from = 0;  // no host part: the whole URL
    if (!host.port.empty()) {
      if (end_in_host != hostname.size()) return false;
      const std::string_view after = url.substr(from);
      if (!after.starts_with(host.port)) return false;
      if (after.size() > host.port.size() && is_digit(after[host.port.size()])) return false;
      from += host.port.size();
    }
    const std::string_view rest = url.substr(std::min(from, url.size()));
    if (mask & Mask::WILDCARD_PATTERN)
      return wildcard_may_match(mask, patterns, rest) && regexes.matches(mask, patterns, rule_position, rest);
    if (left && right) return none || any_equal(patterns, rest);
    if (right) return none ? end_in_host == hostname.size() || host.name.empty() : any_suffix(patterns, url);
    if (left) return none || any_prefix(patterns, rest);
    return none || any_substring(patterns, rest);
  };
  return for_each_anchored_occurrence(host.name, hostname, wildcard_after, pattern_matches_after);
}

}  // namespace filter_engine
