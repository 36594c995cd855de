// Compiled-regex cache of one engine, for wildcard and whole-regex rules.
//
// A rule's expression is built from its pattern texts the first time a
// request reaches it and kept under the rule's position in the engine buffer.
// `cleanup` (called at the start of every check) drops the compiled form of
// expressions unused for `discard_unused_time`, at most once per
// `cleanup_interval`; a dropped expression is compiled again on next use.
// Compile errors are kept with the entry and never logged: list content is
// outside input. Safe to use from several threads at once: the map is held
// under a lock only to find or store an entry, never while an expression
// compiles or runs (compiled expressions are shared read-only; one that is
// discarded meanwhile lives on until the match using it ends).
//
//   RegexManager regexes;                       // or RegexManager(fake_clock)
//   regexes.cleanup();
//   bool hit = regexes.matches(mask, PatternList(filter->patterns()), position, url);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <flatbuffers/flatbuffers.h>

namespace re2 {
class RE2;
}

namespace filter_engine {

// The pattern texts of one rule: a view of the stored vector, or of a list
// held elsewhere (tests, the builder). Absent patterns are an empty list.
class PatternList {
 public:
  using StoredPatterns = flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>;

  PatternList() = default;
  explicit PatternList(const StoredPatterns* stored) : stored_(stored) {}
  explicit PatternList(std::span<const std::string> texts) : texts_(texts) {}

  std::size_t size() const { return stored_ ? stored_->size() : texts_.size(); }
  std::string_view operator[](std::size_t i) const {
    return stored_ ? std::string_view(stored_->Get(static_cast<flatbuffers::uoffset_t>(i))->string_view())
                   : std::string_view(texts_[i]);
  }

 private:
  const StoredPatterns* stored_ = nullptr;
  std::span<const std::string> texts_;
};

// One compiled expression, a set of them (any member matching is a match),
// or one of the fixed outcomes.
struct CompiledRegex {
  enum class Kind { Single, Set, MatchAll, MatchNone, Discarded };
  struct SetMembers;  // defined in regex_manager.cpp

  Kind kind = Kind::MatchNone;
  std::shared_ptr<re2::RE2> single;
  std::shared_ptr<SetMembers> set;
  std::string error;  // why the expression(s) failed to compile; never logged

  bool is_match(std::string_view text) const;
};

// Options a rule's mask gives the expression builder.
struct RegexBuildFlags {
  bool left_anchor = false;
  bool right_anchor = false;
  bool complete_regex = false;
  bool case_sensitive = true;
  // RE2 memory budget per expression (and per set): the library's default
  // (8 MiB, of which about 2/3 for the program and its lazy automaton). An
  // expression that needs more does not compile; such rules are refused
  // when the list is read (rule_regex_fits_budget).
  std::int64_t max_mem = kDefaultMaxMem;
  static constexpr std::int64_t kDefaultMaxMem = std::int64_t{8} << 20;
};

// The expression text of one pattern (without compiling it): the inside of a
// whole /regex/ with "\/" and "\:" unescaped and "(?<name>" written as
// "(?P<name>", or a translated wildcard pattern with the anchors added.
std::string rule_regex_text(std::string_view pattern, const RegexBuildFlags& flags);

// The build flags a rule's mask gives (anchors, whole regex, letter case).
RegexBuildFlags rule_regex_flags(std::uint32_t mask);

// False when the rule's one pattern, read as its mask says, is too large for
// the per-expression budget (other compile errors are left to the matcher,
// where the rule matches nothing). Rules without a wildcard or whole-regex
// pattern always fit.
bool rule_regex_fits_budget(std::uint32_t mask, std::string_view pattern);

// Builds a rule's regex: an empty pattern text (or no pattern) matches all,
// one text gives a single expression, several a set.
CompiledRegex build_rule_regex(const PatternList& patterns, const RegexBuildFlags& flags);

class RegexManager {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::seconds kCleanupInterval{30};
  static constexpr std::chrono::seconds kDiscardUnusedTime{180};

  explicit RegexManager(Clock clock = &std::chrono::steady_clock::now);

  // Reads the clock once for the coming check and, when the interval has
  // passed, discards expressions that were idle long enough (one thread
  // does so when several checks start together).
  void cleanup();

  // Whether the rule's expression matches anywhere in `text`. Rules without
  // WILDCARD_PATTERN and COMPLETE_REGEX in their mask always match.
  bool matches(std::uint32_t mask, const PatternList& patterns, std::uint64_t rule_position, std::string_view text);

  std::uint64_t compiled_regex_count() const { return compiled_regex_count_.load(std::memory_order_relaxed); }
  // The state of one cached rule, for inspection (absent when never used).
  std::optional<CompiledRegex::Kind> entry_kind(std::uint64_t rule_position) const;

 private:
  struct Entry {
    CompiledRegex regex;
    std::chrono::steady_clock::time_point last_used;
    std::uint64_t usage_count = 0;
  };

  using Ticks = std::chrono::steady_clock::rep;

  Clock clock_;
  // Checks on every core read these; they change about once a second (see
  // cleanup), on a cache line of their own, apart from the lock that
  // lookups take.
  // Times as steady_clock ticks: the clock as of the latest check, and the
  // last clean-up.
  alignas(64) std::atomic<Ticks> now_{0};
  std::atomic<Ticks> last_cleanup_{0};
  alignas(64) mutable std::mutex mutex_;  // guards regex_map_
  std::unordered_map<std::uint64_t, Entry> regex_map_;
  std::atomic<std::uint64_t> compiled_regex_count_{0};
};

}  // namespace filter_engine
