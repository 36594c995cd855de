#include "filter_engine/regex_manager.h"

#include <re2/re2.h>
#include <re2/set.h>

#include "filter_engine/network_filter.h"
#include "text_util.h"

namespace filter_engine {
namespace {

using Mask = NetworkFilterMask;

// A separator: any character that is not a letter, digit or underscore,
// ".", "%" or "-". Request URLs are ASCII once parsed (hosts in Punycode,
// the rest percent-encoded), so ASCII classes say the same as Unicode ones
// there, and compile to a few instructions instead of thousands: a rule of
// a few hundred "^" must not cost seconds and hundreds of MB. Any non-ASCII
// character (only in texts that are no parsed URL) counts as a letter.
constexpr std::string_view kSeparatorClass = R"([^0-9A-Za-z_.%\x{80}-\x{10FFFF}-])";

// RE2 gives the forward program 2/3 of max_mem and spends at most a quarter
// of that on instructions, the rest on the lazy automaton.
RE2::Options regex_options(bool case_sensitive, std::int64_t max_mem) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(max_mem);
  options.set_case_sensitive(case_sensitive);
  options.set_encoding(RE2::Options::EncodingUTF8);
  return options;
}

// RE2 of this vintage only knows the Python spelling of named groups.
void translate_named_groups(std::string& text) {
  std::size_t pos = 0;
  while ((pos = text.find("(?<", pos)) != std::string::npos) {
    // Keep "(?<=" and "(?<!" (look-behind) as written; RE2 rejects them and
    // the rule then matches nothing.
    const bool escaped = pos > 0 && text[pos - 1] == '\\';
    if (!escaped && pos + 3 < text.size() && text[pos + 3] != '=' && text[pos + 3] != '!') {
      text.insert(pos + 2, "P");
      pos += 4;
    } else {
      pos += 3;
    }
  }
}

std::string translate_wildcard_pattern(std::string_view pattern) {
  // Escape the metacharacters, then "*" becomes ".*".
  std::string escaped;
  escaped.reserve(pattern.size() * 2);
  for (char c : pattern) {
    switch (c) {
      case '|': case '.': case '$': case '+': case '?': case '{': case '}':
      case '(': case ')': case '[': case ']':
        escaped.push_back('\\');
        escaped.push_back(c);
        break;
      case '*':
        escaped += ".*";
        break;
      default:
        escaped.push_back(c);
    }
  }
  // "^" followed by a character becomes one separator and that character;
  // the character taken is not looked at again, as with a left-to-right
  // replace-all.
  std::string out;
  out.reserve(escaped.size() + 32);
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '^' && i + 1 < escaped.size() && escaped[i + 1] != '\n') {
      out += "(?:";
      out += kSeparatorClass;
      out += ")";
      out.push_back(escaped[i + 1]);
      ++i;
    } else {
      out.push_back(escaped[i]);
    }
  }
  // A "^" at the very end: a separator or the end of the text.
  if (!out.empty() && out.back() == '^') {
    out.pop_back();
    out += "(?:";
    out += kSeparatorClass;
    out += "|$)";
  }
  return out;
}

}  // namespace

// The members of a fused rule's expression. Normally one RE2::Set; when the
// set cannot be compiled (memory budget) or runs out of memory while
// matching, the members are tried one by one instead.
struct CompiledRegex::SetMembers {
  std::unique_ptr<RE2::Set> set;  // null when the set did not compile
  std::vector<std::string> member_texts;
  bool case_sensitive = true;
  std::int64_t max_mem = 0;
  // The members compiled one by one; built only when the set cannot answer,
  // once, whichever check gets there first.
  mutable std::vector<std::unique_ptr<RE2>> singles;
  mutable std::once_flag singles_once;

  void build_singles() const {
    std::call_once(singles_once, [this] {
      const RE2::Options options = regex_options(case_sensitive, max_mem);
      for (const auto& text : member_texts) {
        auto re = std::make_unique<RE2>(text, options);
        if (re->ok()) singles.push_back(std::move(re));
      }
    });
  }

  bool match_each(std::string_view text) const {
    build_singles();
    for (const auto& re : singles)
      if (RE2::PartialMatch(text, *re)) return true;
    return false;
  }
};

bool CompiledRegex::is_match(std::string_view text) const {
  switch (kind) {
    case Kind::MatchAll:
      return true;
    case Kind::MatchNone:
    case Kind::Discarded:
      return false;
    case Kind::Single:
      return RE2::PartialMatch(text, *single);
    case Kind::Set: {
      if (set->set) {
        RE2::Set::ErrorInfo info{};
        if (set->set->Match(text, nullptr, &info)) return true;
        if (info.kind == RE2::Set::kNoError) return false;
        // Out of memory (or an inconsistency) is not a "no match": ask the
        // members one by one.
      }
      return set->match_each(text);
    }
  }
  return false;
}

std::string rule_regex_text(std::string_view pattern, const RegexBuildFlags& flags) {
  if (flags.complete_regex) {
    std::string text(pattern.size() >= 2 ? pattern.substr(1, pattern.size() - 2) : std::string_view());
    text::replace_all(text, "\\/", "/");
    text::replace_all(text, "\\:", ":");
    translate_named_groups(text);
    return text;
  }
  std::string text;
  if (flags.left_anchor) text.push_back('^');
  text += translate_wildcard_pattern(pattern);
  if (flags.right_anchor) text.push_back('$');
  return text;
}

CompiledRegex build_rule_regex(const PatternList& patterns, const RegexBuildFlags& flags) {
  CompiledRegex out;
  std::vector<std::string> texts;
  texts.reserve(patterns.size());
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (patterns[i].empty()) {
      out.kind = CompiledRegex::Kind::MatchAll;
      return out;
    }
    texts.push_back(rule_regex_text(patterns[i], flags));
  }
  if (texts.empty()) {
    out.kind = CompiledRegex::Kind::MatchAll;
    return out;
  }
  const RE2::Options options = regex_options(flags.case_sensitive, flags.max_mem);
  if (texts.size() == 1) {
    auto re = std::make_shared<RE2>(texts.front(), options);
    if (!re->ok()) {
      out.kind = CompiledRegex::Kind::MatchNone;
      out.error = re->error();
      return out;
    }
    out.kind = CompiledRegex::Kind::Single;
    out.single = std::move(re);
    return out;
  }

  // A fused rule: one member that RE2 rejects must not disable the others,
  // so members are added one at a time and the failing ones left out.
  auto members = std::make_shared<CompiledRegex::SetMembers>();
  members->case_sensitive = flags.case_sensitive;
  members->max_mem = flags.max_mem;
  auto set = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
  for (auto& text : texts) {
    std::string error;
    if (set->Add(text, &error) < 0) {
      if (!out.error.empty()) out.error += "; ";
      out.error += error;
      continue;
    }
    members->member_texts.push_back(std::move(text));
  }
  if (members->member_texts.empty()) {
    out.kind = CompiledRegex::Kind::MatchNone;
    return out;
  }
  if (set->Compile()) {
    members->set = std::move(set);
  } else {
    // Out of memory for the whole set: fall back to the members one by one.
    out.error += out.error.empty() ? "" : "; ";
    out.error += "set out of memory, members matched one by one";
    members->build_singles();
    if (members->singles.empty()) {
      out.kind = CompiledRegex::Kind::MatchNone;
      return out;
    }
  }
  out.kind = CompiledRegex::Kind::Set;
  out.set = std::move(members);
  return out;
}

RegexManager::RegexManager(Clock clock) : clock_(std::move(clock)) {
  const Ticks now = clock_().time_since_epoch().count();
  now_.store(now);
  last_cleanup_.store(now);
}

void RegexManager::cleanup() {
  using Duration = std::chrono::steady_clock::duration;
  const Ticks now = clock_().time_since_epoch().count();
  // Use times only count at the scale of the discard time: the shared
  // reading moves when it is a second old, not on every check (a write per
  // check would bounce its cache line between all cores checking).
  const Ticks seen = now_.load(std::memory_order_relaxed);
  if (now < seen || Duration(now - seen) >= std::chrono::seconds(1)) now_.store(now, std::memory_order_relaxed);
  Ticks last = last_cleanup_.load(std::memory_order_relaxed);
  // Time going backwards saturates at zero: no clean-up.
  if (now <= last || Duration(now - last) < kCleanupInterval) return;
  // Of checks starting together, the one that moves the mark cleans up.
  if (!last_cleanup_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  const auto now_point = std::chrono::steady_clock::time_point(Duration(now));
  std::lock_guard lock(mutex_);
  for (auto& [position, entry] : regex_map_) {
    const auto idle = now_point > entry.last_used ? now_point - entry.last_used : Duration::zero();
    if (idle >= kDiscardUnusedTime) entry.regex = CompiledRegex{CompiledRegex::Kind::Discarded, nullptr, nullptr, {}};
  }
}

RegexBuildFlags rule_regex_flags(std::uint32_t mask) {
  RegexBuildFlags flags;
  flags.left_anchor = (mask & Mask::LEFT_ANCHOR) != 0;
  flags.right_anchor = (mask & Mask::RIGHT_ANCHOR) != 0;
  flags.complete_regex = (mask & Mask::COMPLETE_REGEX) != 0;
  // A whole-regex rule keeps its letter case and is matched against the
  // lower-cased URL, so it is compiled case-insensitively unless match-case.
  flags.case_sensitive = !flags.complete_regex || (mask & Mask::MATCH_CASE) != 0;
  return flags;
}

bool rule_regex_fits_budget(std::uint32_t mask, std::string_view pattern) {
  if ((mask & (Mask::WILDCARD_PATTERN | Mask::COMPLETE_REGEX)) == 0 || pattern.empty()) return true;
  const RegexBuildFlags flags = rule_regex_flags(mask);
  const RE2 re(rule_regex_text(pattern, flags), regex_options(flags.case_sensitive, flags.max_mem));
  return re.error_code() != RE2::ErrorPatternTooLarge;
}

bool RegexManager::matches(std::uint32_t mask, const PatternList& patterns, std::uint64_t rule_position,
                           std::string_view text) {
  if ((mask & (Mask::WILDCARD_PATTERN | Mask::COMPLETE_REGEX)) == 0) return true;
  const auto now = std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(now_.load(std::memory_order_relaxed)));
  using Kind = CompiledRegex::Kind;

  // The expression to run: its compiled parts, shared with the cache (the
  // error text stays there).
  auto handle_of = [](const CompiledRegex& regex) { return CompiledRegex{regex.kind, regex.single, regex.set, {}}; };
  CompiledRegex handle;
  bool found = false;
  {
    std::lock_guard lock(mutex_);
    auto it = regex_map_.find(rule_position);
    if (it != regex_map_.end() && it->second.regex.kind != Kind::Discarded) {
      ++it->second.usage_count;
      it->second.last_used = now;
      handle = handle_of(it->second.regex);
      found = true;
    }
  }
  if (!found) {
    // Compiled without the lock: other checks go on meanwhile. Two checks
    // that reach a new rule together may both compile it; the first stored
    // is kept.
    CompiledRegex built = build_rule_regex(patterns, rule_regex_flags(mask));
    compiled_regex_count_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    auto [it, inserted] = regex_map_.try_emplace(rule_position);
    Entry& entry = it->second;
    ++entry.usage_count;
    entry.last_used = now;
    if (inserted || entry.regex.kind == Kind::Discarded) entry.regex = std::move(built);
    handle = handle_of(entry.regex);
  }
  return handle.is_match(text);
}

std::optional<CompiledRegex::Kind> RegexManager::entry_kind(std::uint64_t rule_position) const {
  std::lock_guard lock(mutex_);
  auto it = regex_map_.find(rule_position);
  if (it == regex_map_.end()) return std::nullopt;
  return it->second.regex.kind;
}

}  // namespace filter_engine
