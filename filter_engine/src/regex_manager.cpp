#include "filter_engine/regex_manager.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>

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

namespace {

thread_local RegexManager::CheckScope* t_check = nullptr;

// Compiles one expression under the small budget, and under the default
// when it needs more.
std::unique_ptr<RE2> compile_member(const std::string& text, bool case_sensitive) {
  auto re = std::make_unique<RE2>(text, regex_options(case_sensitive, RegexBuildFlags::kSmallMaxMem));
  if (re->error_code() == RE2::ErrorPatternTooLarge)
    re = std::make_unique<RE2>(text, regex_options(case_sensitive, RegexBuildFlags::kDefaultMaxMem));
  return re;
}

}  // namespace

// The members of a fused rule's expression. Normally one RE2::Set; when the
// set cannot be compiled (memory budget) or runs out of memory while
// matching, the members are tried one by one instead, each compiled when a
// check first reaches it, so that a rule fused from thousands of
// expressions costs a check only what its budget allows.
struct CompiledRegex::SetMembers {
  std::unique_ptr<RE2::Set> set;  // null when the set did not compile
  std::vector<std::string> member_texts;
  // RE2::Set does not tell its program size: the members' texts stand in
  // for it (two instructions a character, a few more a member).
  std::uint64_t estimated_instructions = 0;
  bool case_sensitive = true;
  std::int64_t max_mem = 0;

  struct Member {
    std::atomic<RE2*> re{nullptr};
    std::atomic<bool> failed{false};
  };
  mutable std::unique_ptr<Member[]> members;
  mutable std::mutex compile_mutex;
  mutable std::vector<std::unique_ptr<RE2>> owned;  // under compile_mutex
  mutable std::atomic<std::uint64_t> compiled_instructions{0};

  void prepare_members() const {
    std::lock_guard lock(compile_mutex);
    if (!members) members = std::make_unique<Member[]>(member_texts.size());
  }

  // Member i compiled, or null when it does not compile, or when the check
  // on this thread has no steps left for its compile.
  RE2* member(std::size_t i) const {
    if (RE2* re = members[i].re.load(std::memory_order_acquire)) return re;
    if (members[i].failed.load(std::memory_order_relaxed)) return nullptr;
    RegexManager::CheckScope* check = t_check;
    if (check && (check->spent_ || check->steps_left_ == 0)) {
      check->spent_ = true;
      return nullptr;
    }
    std::lock_guard lock(compile_mutex);
    if (RE2* re = members[i].re.load(std::memory_order_acquire)) return re;
    auto re = compile_member(member_texts[i], case_sensitive);
    if (!re->ok()) {
      members[i].failed = true;
      return nullptr;
    }
    const auto instructions = static_cast<std::uint64_t>(std::max(1, re->ProgramSize()));
    compiled_instructions += instructions;
    if (check)
      check->steps_left_ -=
          std::min(check->steps_left_, instructions * RegexManager::kCompileStepsPerInstruction);
    RE2* raw = re.get();
    owned.push_back(std::move(re));
    members[i].re.store(raw, std::memory_order_release);
    return raw;
  }

  // Any member matching; each one's work is spent from the check's steps,
  // and the members past them count as not matching.
  bool match_each(std::string_view text) const {
    if (!members) prepare_members();
    RegexManager::CheckScope* check = t_check;
    for (std::size_t i = 0; i < member_texts.size(); ++i) {
      RE2* re = member(i);
      if (!re) {
        if (check && check->spent_) return false;
        continue;
      }
      if (check) {
        const std::uint64_t steps = static_cast<std::uint64_t>(std::max(1, re->ProgramSize())) * (text.size() + 1);
        if (steps > check->steps_left_) {
          check->spent_ = true;
          return false;
        }
        check->steps_left_ -= steps;
      }
      if (RE2::PartialMatch(text, *re)) return true;
    }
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

std::uint64_t CompiledRegex::instructions() const {
  switch (kind) {
    case Kind::Single:
      return static_cast<std::uint64_t>(std::max(1, single->ProgramSize()));
    case Kind::Set:
      return std::max(set->compiled_instructions.load(std::memory_order_relaxed), set->estimated_instructions);
    default:
      return 0;
  }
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
  out.max_mem = flags.max_mem;
  if (texts.size() == 1) {
    auto re = std::make_shared<RE2>(texts.front(), options);
    if (!re->ok()) {
      out.kind = CompiledRegex::Kind::MatchNone;
      out.error = re->error();
      out.too_large = re->error_code() == RE2::ErrorPatternTooLarge;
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
  // A set far past the budget is not tried (parsing thousands of members
  // only to fail takes long): under the reduced budget the caller tries the
  // default, under the default the members are taken one by one.
  std::uint64_t estimate = 0;
  for (const auto& text : texts) estimate += 2 * text.size() + 4;
  constexpr std::uint64_t kBytesPerInstruction = 16;
  constexpr std::size_t kMostSetMembers = 256;
  if (texts.size() > kMostSetMembers || estimate * kBytesPerInstruction > static_cast<std::uint64_t>(flags.max_mem) / 2) {
    if (flags.first_attempt) {
      out.kind = CompiledRegex::Kind::MatchNone;
      out.too_large = true;
      return out;
    }
    members->estimated_instructions = estimate;
    members->member_texts = std::move(texts);
    members->prepare_members();
    out.error = "set out of memory, members matched one by one";
    out.kind = CompiledRegex::Kind::Set;
    out.set = std::move(members);
    return out;
  }
  auto set = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
  for (auto& text : texts) {
    std::string error;
    if (set->Add(text, &error) < 0) {
      if (!out.error.empty()) out.error += "; ";
      out.error += error;
      continue;
    }
    members->estimated_instructions += 2 * text.size() + 4;
    members->member_texts.push_back(std::move(text));
  }
  if (members->member_texts.empty()) {
    out.kind = CompiledRegex::Kind::MatchNone;
    return out;
  }
  if (set->Compile()) {
    members->set = std::move(set);
  } else if (flags.first_attempt) {
    // Under a reduced budget: the caller compiles it again with the default.
    out.kind = CompiledRegex::Kind::MatchNone;
    out.too_large = true;
    return out;
  } else {
    // Out of memory for the whole set: fall back to the members one by one.
    out.error += out.error.empty() ? "" : "; ";
    out.error += "set out of memory, members matched one by one";
    members->prepare_members();
  }
  out.kind = CompiledRegex::Kind::Set;
  out.set = std::move(members);
  return out;
}

namespace {

std::mutex& reporter_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void(std::string_view)>& reporter() {
  static std::function<void(std::string_view)> fn;
  return fn;
}

// What a compiled form may hold: its budget covers the program and the
// automata RE2 builds for it as it runs.
std::size_t held_bytes(const CompiledRegex& regex) {
  if (regex.kind != CompiledRegex::Kind::Single && regex.kind != CompiledRegex::Kind::Set) return 0;
  return static_cast<std::size_t>(regex.max_mem);
}

// A rule's expression: first under the small budget, again under the
// default when it needs more.
CompiledRegex compile_for_cache(const PatternList& patterns, std::uint32_t mask) {
  RegexBuildFlags flags = rule_regex_flags(mask);
  flags.max_mem = RegexBuildFlags::kSmallMaxMem;
  flags.first_attempt = true;
  CompiledRegex built = build_rule_regex(patterns, flags);
  if (!built.too_large) return built;
  flags.max_mem = RegexBuildFlags::kDefaultMaxMem;
  flags.first_attempt = false;
  return build_rule_regex(patterns, flags);
}

}  // namespace

void set_regex_skip_reporter(std::function<void(std::string_view pattern)> fn) {
  std::lock_guard lock(reporter_mutex());
  reporter() = std::move(fn);
}

RegexManager::CheckScope::CheckScope(std::uint64_t steps) : steps_left_(steps), outer_(t_check) { t_check = this; }

RegexManager::CheckScope::~CheckScope() { t_check = outer_; }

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
    if (idle >= kDiscardUnusedTime && entry.regex.kind != CompiledRegex::Kind::Discarded) {
      compiled_bytes_.fetch_sub(held_bytes(entry.regex), std::memory_order_relaxed);
      entry.regex = CompiledRegex{CompiledRegex::Kind::Discarded, nullptr, nullptr, {}};
      entry.instructions = 0;
    }
  }
}

void RegexManager::shrink_locked() {
  const std::size_t target = max_compiled_bytes_ / 4 * 3;
  std::vector<std::pair<std::chrono::steady_clock::time_point, Entry*>> held;
  for (auto& [position, entry] : regex_map_)
    if (held_bytes(entry.regex) > 0) held.emplace_back(entry.last_used, &entry);
  std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [used, entry] : held) {
    if (compiled_bytes_.load(std::memory_order_relaxed) <= target) break;
    compiled_bytes_.fetch_sub(held_bytes(entry->regex), std::memory_order_relaxed);
    entry->regex = CompiledRegex{CompiledRegex::Kind::Discarded, nullptr, nullptr, {}};
    entry->instructions = 0;
  }
}

void RegexManager::report_skip(std::uint64_t rule_position, const PatternList& patterns) {
  skipped_count_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    Entry& entry = regex_map_.try_emplace(rule_position).first->second;
    if (entry.reported) return;
    entry.reported = true;
    if (entry.usage_count == 0) entry.regex = CompiledRegex{CompiledRegex::Kind::Discarded, nullptr, nullptr, {}};
  }
  std::string text;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (i) text += " | ";
    text += patterns[i];
  }
  std::lock_guard lock(reporter_mutex());
  if (reporter()) reporter()(text);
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
  CheckScope* check = t_check;
  // The steps of one piece of work, or false when they do not fit what the
  // check has left (nothing is spent then).
  auto spend = [check](std::uint64_t steps) {
    if (!check) return true;
    if (steps > check->steps_left_) {
      check->spent_ = true;
      return false;
    }
    check->steps_left_ -= steps;
    return true;
  };
  CompiledRegex handle;
  std::uint64_t instructions = 0;
  bool found = false;
  {
    std::lock_guard lock(mutex_);
    auto it = regex_map_.find(rule_position);
    if (it != regex_map_.end() && it->second.regex.kind != Kind::Discarded) {
      ++it->second.usage_count;
      it->second.last_used = now;
      handle = handle_of(it->second.regex);
      instructions = it->second.instructions;
      found = true;
    }
  }
  if (!found) {
    // A compile is only started while the check has skipped nothing and
    // has steps left; what it costs is known once it is done.
    if (check && (check->spent_ || check->steps_left_ == 0)) {
      check->spent_ = true;
      report_skip(rule_position, patterns);
      return false;
    }
    // Compiled without the lock: other checks go on meanwhile. Two checks
    // that reach a new rule together may both compile it; the first stored
    // is kept.
    CompiledRegex built = compile_for_cache(patterns, mask);
    compiled_regex_count_.fetch_add(1, std::memory_order_relaxed);
    instructions = built.instructions();
    if (check) check->steps_left_ -= std::min(check->steps_left_, instructions * kCompileStepsPerInstruction);
    std::lock_guard lock(mutex_);
    auto [it, inserted] = regex_map_.try_emplace(rule_position);
    Entry& entry = it->second;
    ++entry.usage_count;
    entry.last_used = now;
    if (inserted || entry.regex.kind == Kind::Discarded) {
      entry.regex = std::move(built);
      entry.instructions = instructions;
      compiled_bytes_.fetch_add(held_bytes(entry.regex), std::memory_order_relaxed);
    } else {
      instructions = entry.instructions;
    }
    // The handle keeps this match's expression alive even when the cache
    // lets go of it below.
    handle = handle_of(entry.regex);
    if (compiled_bytes_.load(std::memory_order_relaxed) > max_compiled_bytes_) shrink_locked();
  }
  // A fused rule matched member by member spends per member.
  const bool per_member = handle.kind == Kind::Set && !handle.set->set;
  if (!per_member && !spend(instructions * (text.size() + 1))) {
    report_skip(rule_position, patterns);
    return false;
  }
  const bool spent_before = check && check->spent_;
  const bool hit = handle.is_match(text);
  if (!hit && check && check->spent_ && !spent_before) report_skip(rule_position, patterns);
  return hit;
}

std::optional<CompiledRegex::Kind> RegexManager::entry_kind(std::uint64_t rule_position) const {
  std::lock_guard lock(mutex_);
  auto it = regex_map_.find(rule_position);
  if (it == regex_map_.end()) return std::nullopt;
  return it->second.regex.kind;
}

}  // namespace filter_engine
