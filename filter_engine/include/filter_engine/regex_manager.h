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
  // The memory budget it was compiled with (RE2's max_mem: the program and
  // its lazy automata together stay within it), and whether it did not
  // fit that budget (a larger one may do).
  std::int64_t max_mem = 0;
  bool too_large = false;

  bool is_match(std::string_view text) const;
  // The size of the compiled program(s) in instructions; 0 for the fixed
  // outcomes.
  std::uint64_t instructions() const;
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
  // What the cache first compiles with: enough for the rules of real lists
  // and their automata; an expression that needs more is compiled again
  // with the default, so what matches is the same either way.
  static constexpr std::int64_t kSmallMaxMem = std::int64_t{256} << 10;
  // Set by that first attempt: a fused rule whose set does not fit gives
  // up (too_large) instead of falling back to its members one by one.
  bool first_attempt = false;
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

// Told once per rule when a rule's regex is skipped for the budget of a
// check (the rule's pattern text). The engine has no log of its own; the
// program installs one at start. Process-wide; set before checks start.
void set_regex_skip_reporter(std::function<void(std::string_view pattern)> reporter);

// Regex work is bounded twice over, so that a list of thousands of rules
// without an index token (each reached by every request) cannot make one
// check take seconds or the cache take gigabytes:
//  - per check, in steps: RE2 runs in time linear in program size times
//    text length, so a match costs its program's instructions times the
//    text's bytes, and a compile its instructions times
//    kCompileStepsPerInstruction. A rule whose work no longer fits what is
//    left of the check's steps counts as not matching (told once per rule
//    to the skip reporter); later checks try it again with their own steps.
//  - in memory: the compiled programs of the cache, estimated from their
//    instruction counts, are held under kMaxCompiledBytes; past it the
//    least recently used are discarded (compiled again on next use).
// Both limits sit far above what the real lists ask of any check.
class RegexManager {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::seconds kCleanupInterval{30};
  static constexpr std::chrono::seconds kDiscardUnusedTime{180};
  static constexpr std::uint64_t kCheckSteps = std::uint64_t{1} << 28;
  static constexpr std::uint64_t kCompileStepsPerInstruction = 16384;
  static constexpr std::size_t kMaxCompiledBytes = std::size_t{128} << 20;

  explicit RegexManager(Clock clock = &std::chrono::steady_clock::now);

  // One check's regex work on this thread: from construction to
  // destruction, matches() on this thread spends `steps`. Without a scope
  // nothing is counted.
  class CheckScope {
   public:
    explicit CheckScope(std::uint64_t steps = kCheckSteps);
    ~CheckScope();
    CheckScope(const CheckScope&) = delete;
    CheckScope& operator=(const CheckScope&) = delete;
    std::uint64_t steps_left() const { return steps_left_; }
    bool spent() const { return spent_; }

   private:
    friend class RegexManager;
    friend struct CompiledRegex::SetMembers;
    std::uint64_t steps_left_;
    bool spent_ = false;
    CheckScope* outer_;
  };

  // Reads the clock once for the coming check and, when the interval has
  // passed, discards expressions that were idle long enough (one thread
  // does so when several checks start together).
  void cleanup();

  // Whether the rule's expression matches anywhere in `text`. Rules without
  // WILDCARD_PATTERN and COMPLETE_REGEX in their mask always match.
  bool matches(std::uint32_t mask, const PatternList& patterns, std::uint64_t rule_position, std::string_view text);

  std::uint64_t compiled_regex_count() const { return compiled_regex_count_.load(std::memory_order_relaxed); }
  // Estimated bytes of the compiled programs held now.
  std::size_t compiled_bytes() const { return compiled_bytes_.load(std::memory_order_relaxed); }
  // Rule matches skipped for a check's budget so far.
  std::uint64_t skipped_count() const { return skipped_count_.load(std::memory_order_relaxed); }
  // Limits for tests (the defaults above otherwise).
  void set_max_compiled_bytes(std::size_t bytes) { max_compiled_bytes_ = bytes; }
  // The state of one cached rule, for inspection (absent when never used).
  std::optional<CompiledRegex::Kind> entry_kind(std::uint64_t rule_position) const;

 private:
  struct Entry {
    CompiledRegex regex;
    std::chrono::steady_clock::time_point last_used;
    std::uint64_t usage_count = 0;
    std::uint64_t instructions = 0;  // of the compiled form (0: none held)
    bool reported = false;           // told to the skip reporter
  };

  // Drops compiled forms, least recently used first, until the cache holds
  // at most 3/4 of its limit. Under mutex_.
  void shrink_locked();
  void report_skip(std::uint64_t rule_position, const PatternList& patterns);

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
  std::atomic<std::size_t> compiled_bytes_{0};
  std::atomic<std::uint64_t> skipped_count_{0};
  std::size_t max_compiled_bytes_ = kMaxCompiledBytes;
};

}  // namespace filter_engine
