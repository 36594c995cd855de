#include "filter_engine/regex_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "filter_engine/network_filter.h"

namespace filter_engine {
namespace {

using Mask = NetworkFilterMask;
using Kind = CompiledRegex::Kind;

constexpr std::string_view kSep = R"((?:[^0-9A-Za-z_.%\x{80}-\x{10FFFF}-]))";

TEST(RuleRegexText, TranslatesWildcardPatterns) {
  struct Case {
    std::string pattern;
    RegexBuildFlags flags;
    std::string expected;
  };
  const std::string sep(kSep);
  const std::string sep_or_end = "(?:" + std::string(kSep.substr(3, kSep.size() - 4)) + "|$)";
  const std::vector<Case> cases = {
      {"ad*banner", {}, "ad.*banner"},
      {"a.b", {}, "a\\.b"},
      {"/ads^", {}, "/ads" + sep_or_end},
      {"^ad^x", {}, sep + "ad" + sep + "x"},
      {"ad*x", {.left_anchor = true}, "^ad.*x"},
      {"ad*x", {.right_anchor = true}, "ad.*x$"},
      {"a|b$c+d?e{f}g(h)i[j]", {}, "a\\|b\\$c\\+d\\?e\\{f\\}g\\(h\\)i\\[j\\]"},
      // The character a "^" takes is not itself looked at again.
      {"^^", {}, sep + sep_or_end},
      {"/ba(n|nn)er\\/x/", {.complete_regex = true}, "ba(n|nn)er/x"},
      {"/a\\:b/", {.complete_regex = true}, "a:b"},
      {"/(?<year>\\d{4})-(?<=x)/", {.complete_regex = true}, "(?P<year>\\d{4})-(?<=x)"},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_regex_text(c.pattern, c.flags), c.expected) << c.pattern;
}

TEST(BuildRuleRegex, ChoosesTheCompiledForm) {
  struct Case {
    std::vector<std::string> patterns;
    RegexBuildFlags flags;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {{}, {}, Kind::MatchAll},
      {{"a*", ""}, {}, Kind::MatchAll},
      {{"ad*banner"}, {}, Kind::Single},
      {{"a*b", "c*d"}, {}, Kind::Set},
      {{"/(unclosed/"}, {.complete_regex = true}, Kind::MatchNone},
      // Look-behind is not supported by RE2: no match, and no error surfaces.
      {{"/(?<=a)b/"}, {.complete_regex = true}, Kind::MatchNone},
  };
  for (const auto& c : cases) {
    CompiledRegex re = build_rule_regex(PatternList(c.patterns), c.flags);
    EXPECT_EQ(re.kind, c.kind) << (c.patterns.empty() ? "<none>" : c.patterns.front());
  }
}

TEST(BuildRuleRegex, SeparatorMatchesPunctuationAndEndButNotWordCharacters) {
  CompiledRegex re = build_rule_regex(PatternList(std::vector<std::string>{"/ads^"}), {});
  ASSERT_EQ(re.kind, Kind::Single);
  EXPECT_TRUE(re.is_match("https://x.com/ads/1.gif"));
  EXPECT_TRUE(re.is_match("https://x.com/ads"));
  EXPECT_TRUE(re.is_match("https://x.com/ads?x"));
  EXPECT_FALSE(re.is_match("https://x.com/adsx"));
  EXPECT_FALSE(re.is_match("https://x.com/ads.js"));
  EXPECT_FALSE(re.is_match("https://x.com/ads-1"));
  EXPECT_FALSE(re.is_match("https://x.com/ads%20"));
  EXPECT_FALSE(re.is_match("https://x.com/ads\xC3\xA9"));  // "é" is a letter
}

TEST(BuildRuleRegex, OneBadMemberDoesNotDisableAFusedRule) {
  const std::vector<std::string> patterns = {"/good[0-9]+/", "/(bad/", "/other$/"};
  testing::internal::CaptureStderr();
  CompiledRegex re = build_rule_regex(PatternList(patterns), {.complete_regex = true});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // list content is never logged
  ASSERT_EQ(re.kind, Kind::Set);
  EXPECT_FALSE(re.error.empty());
  EXPECT_TRUE(re.is_match("https://x/good42"));
  EXPECT_TRUE(re.is_match("https://x/other"));
  EXPECT_FALSE(re.is_match("https://x/(bad"));
}

TEST(BuildRuleRegex, FusedRuleWhoseSetIsTooBigFallsBackToMembers) {
  // With a 1 MiB budget each member compiles alone but the set of all of
  // them does not; the rule must still match through its members.
  std::vector<std::string> patterns;
  for (int i = 0; i < 4; ++i) patterns.push_back("/\\pL{20}z" + std::to_string(i) + "/");
  patterns.push_back("/needle/");
  CompiledRegex re =
      build_rule_regex(PatternList(patterns), {.complete_regex = true, .max_mem = std::int64_t{1} << 20});
  ASSERT_EQ(re.kind, Kind::Set);
  EXPECT_NE(re.error.find("set out of memory"), std::string::npos) << re.error;
  EXPECT_TRUE(re.is_match("https://x/needle"));
  EXPECT_TRUE(re.is_match("https://x/" + std::string(20, 'q') + "z3"));
  EXPECT_FALSE(re.is_match("https://x/hay"));
}

TEST(BuildRuleRegex, WholeRegexIsCaseInsensitiveUnlessMatchCase) {
  RegexManager regexes;
  const std::vector<std::string> patterns = {"/Banner[A-Z]/"};
  EXPECT_TRUE(regexes.matches(Mask::COMPLETE_REGEX, PatternList(patterns), 1, "https://x/bannerx"));
  EXPECT_FALSE(regexes.matches(Mask::COMPLETE_REGEX | Mask::MATCH_CASE, PatternList(patterns), 2,
                               "https://x/bannerx"));
  EXPECT_TRUE(regexes.matches(Mask::COMPLETE_REGEX | Mask::MATCH_CASE, PatternList(patterns), 3,
                              "https://x/BannerX"));
  // \D must stay a non-digit class (the text is not lower-cased).
  const std::vector<std::string> non_digit = {"/ad\\D/"};
  EXPECT_TRUE(regexes.matches(Mask::COMPLETE_REGEX, PatternList(non_digit), 4, "https://x/adx"));
  EXPECT_FALSE(regexes.matches(Mask::COMPLETE_REGEX, PatternList(non_digit), 5, "https://x/ad1"));
}

class FakeClock {
 public:
  std::chrono::steady_clock::time_point now() const { return now_; }
  void advance(std::chrono::seconds s) { now_ += s; }
  RegexManager::Clock clock() {
    return [this] { return now_; };
  }

 private:
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

TEST(RegexManager, RulesWithoutWildcardOrRegexAlwaysMatchWithoutCompiling) {
  RegexManager regexes;
  const std::vector<std::string> patterns = {"zzz"};
  EXPECT_TRUE(regexes.matches(0, PatternList(patterns), 7, "abc"));
  EXPECT_EQ(regexes.compiled_regex_count(), 0u);
  EXPECT_FALSE(regexes.entry_kind(7).has_value());
}

TEST(RegexManager, IdleExpressionIsDiscardedAndCompiledAgainOnUse) {
  FakeClock clock;
  RegexManager regexes(clock.clock());
  const std::vector<std::string> patterns = {"ad*banner"};
  regexes.cleanup();
  EXPECT_TRUE(regexes.matches(Mask::WILDCARD_PATTERN, PatternList(patterns), 42, "x/ad/banner"));
  EXPECT_EQ(regexes.compiled_regex_count(), 1u);

  // A clean-up after 150 s of idleness keeps it; the next one, at 180 s,
  // drops it.
  clock.advance(std::chrono::seconds(150));
  regexes.cleanup();
  EXPECT_EQ(regexes.entry_kind(42), Kind::Single);
  clock.advance(std::chrono::seconds(30));
  regexes.cleanup();
  EXPECT_EQ(regexes.entry_kind(42), Kind::Discarded);

  EXPECT_TRUE(regexes.matches(Mask::WILDCARD_PATTERN, PatternList(patterns), 42, "x/ad/banner"));
  EXPECT_EQ(regexes.entry_kind(42), Kind::Single);
  EXPECT_EQ(regexes.compiled_regex_count(), 2u);
}

TEST(RegexManager, CleanupRunsAtMostOncePerInterval) {
  FakeClock clock;
  RegexManager regexes(clock.clock());
  const std::vector<std::string> patterns = {"a*b"};
  regexes.cleanup();
  regexes.matches(Mask::WILDCARD_PATTERN, PatternList(patterns), 1, "ab");
  // A clean-up at 170 s resets the interval; the one at 190 s (20 s later)
  // does not run, although the entry has been idle for 190 s.
  clock.advance(std::chrono::seconds(170));
  regexes.cleanup();
  clock.advance(std::chrono::seconds(20));
  regexes.cleanup();
  EXPECT_EQ(regexes.entry_kind(1), Kind::Single);
  clock.advance(std::chrono::seconds(10));
  regexes.cleanup();
  EXPECT_EQ(regexes.entry_kind(1), Kind::Discarded);
}

TEST(RegexManager, ClockGoingBackwardsDiscardsNothing) {
  FakeClock clock;
  RegexManager regexes(clock.clock());
  const std::vector<std::string> patterns = {"a*b"};
  clock.advance(std::chrono::seconds(1000));
  regexes.cleanup();
  regexes.matches(Mask::WILDCARD_PATTERN, PatternList(patterns), 1, "ab");
  clock.advance(-std::chrono::seconds(900));
  regexes.cleanup();
  EXPECT_EQ(regexes.entry_kind(1), Kind::Single);
}

TEST(RegexManager, FailedCompileMatchesNothingAndIsNotRetriedUntilDiscarded) {
  RegexManager regexes;
  const std::vector<std::string> patterns = {"/(/"};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(regexes.matches(Mask::COMPLETE_REGEX, PatternList(patterns), 9, "(("));
  EXPECT_FALSE(regexes.matches(Mask::COMPLETE_REGEX, PatternList(patterns), 9, "(("));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // list content is never logged
  EXPECT_EQ(regexes.compiled_regex_count(), 1u);
  EXPECT_EQ(regexes.entry_kind(9), Kind::MatchNone);
}

// A rule of 2,000 carets: with ASCII separator classes it compiles within
// the default budget and matches (with Unicode classes it needed hundreds
// of MB and seconds).
TEST(BuildRuleRegex, LongCaretChainCompilesWithinTheBudget) {
  std::string pattern = "a";
  std::string url = "https://x.example/a";
  for (int i = 0; i < 2000; ++i) {
    pattern += "^a";
    url += "/a";
  }
  const CompiledRegex re = build_rule_regex(PatternList(std::vector<std::string>{pattern}), {});
  ASSERT_EQ(re.kind, Kind::Single) << re.error;
  EXPECT_TRUE(re.is_match(url));
  EXPECT_FALSE(re.is_match(url.substr(0, url.size() - 2)));
  EXPECT_TRUE(rule_regex_fits_budget(Mask::WILDCARD_PATTERN, pattern));
  EXPECT_FALSE(rule_regex_fits_budget(Mask::COMPLETE_REGEX, "/\\p{L}{1000}x/"));
  EXPECT_EQ(RegexBuildFlags{}.max_mem, std::int64_t{8} << 20);
}

// Checks of one cache from several threads, while clean-ups discard
// expressions under them: every answer is the single-threaded one. (Run
// under ASan as well; the compiled expressions are shared while matching.)
TEST(RegexManager, ConcurrentMatchesAndDiscards) {
  std::atomic<std::int64_t> seconds{3600};
  RegexManager regexes([&] { return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load())); });
  std::vector<std::vector<std::string>> rules;
  for (int i = 0; i < 40; ++i) {
    if (i % 3 == 0) rules.push_back({"/ad" + std::to_string(i) + "[0-9]+x/"});
    else if (i % 3 == 1) rules.push_back({"ad" + std::to_string(i) + "*^banner"});
    else rules.push_back({"a*" + std::to_string(i) + "^", "q" + std::to_string(i) + "*z"});
  }
  auto mask_of = [](int i) { return i % 3 == 0 ? Mask::COMPLETE_REGEX : Mask::WILDCARD_PATTERN; };
  const std::vector<std::string> texts = {"https://x/ad0123x", "https://x/ad1/y/banner", "https://x/a/5/",
                                          "https://x/q8---z", "https://x/nothing", "https://x/ad3999x"};
  std::vector<char> expected;
  {
    RegexManager reference;
    for (const auto& t : texts)
      for (int i = 0; i < 40; ++i)
        expected.push_back(reference.matches(mask_of(i), PatternList(rules[i]), static_cast<std::uint64_t>(i), t));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 60; ++round) {
        if (t == 0) seconds += 200;  // every clean-up discards what is idle
        regexes.cleanup();
        std::size_t k = 0;
        for (const auto& text : texts)
          for (int i = 0; i < 40; ++i, ++k)
            if (regexes.matches(mask_of(i), PatternList(rules[i]), static_cast<std::uint64_t>(i), text) !=
                static_cast<bool>(expected[k]))
              ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(regexes.compiled_regex_count(), 40u);
}

// A check has so many steps for its regex work: a rule whose compile and
// match do not fit counts as not matching, is told once, and matches again
// in a check with steps to spare.
TEST(RegexManager, ARulePastTheCheckBudgetDoesNotMatchAndIsToldOnce) {
  std::vector<std::string> told;
  set_regex_skip_reporter([&](std::string_view pattern) { told.emplace_back(pattern); });
  RegexManager regexes;
  const std::vector<std::string> patterns = {"/a[0-9]{1,30}b/"};
  const std::uint32_t mask = Mask::COMPLETE_REGEX;
  const std::string text = "x/a123b/" + std::string(100000, 'y');
  for (int round = 0; round < 2; ++round) {
    RegexManager::CheckScope check(1000);
    EXPECT_FALSE(regexes.matches(mask, PatternList(patterns), 5, text)) << round;
    EXPECT_TRUE(check.spent());
  }
  EXPECT_EQ(told, std::vector<std::string>{"/a[0-9]{1,30}b/"});
  EXPECT_EQ(regexes.skipped_count(), 2u);
  {
    RegexManager::CheckScope check;
    EXPECT_TRUE(regexes.matches(mask, PatternList(patterns), 5, text));
    EXPECT_FALSE(check.spent());
    EXPECT_LT(check.steps_left(), RegexManager::kCheckSteps);
  }
  // Outside a check nothing is counted.
  EXPECT_TRUE(regexes.matches(mask, PatternList(patterns), 5, text));
  // Once spent, a check compiles nothing more.
  const std::vector<std::string> other = {"/c.d/"};
  {
    RegexManager::CheckScope check(1);
    EXPECT_FALSE(regexes.matches(mask, PatternList(patterns), 5, text));
    EXPECT_FALSE(regexes.matches(mask, PatternList(other), 6, "cxd"));
  }
  EXPECT_EQ(regexes.entry_kind(6), Kind::Discarded);
  EXPECT_EQ(told.size(), 2u);
  set_regex_skip_reporter({});
}

// The cache lets go of the least recently used expressions past its
// memory limit; they are compiled again when needed and match as before.
TEST(RegexManager, CompiledExpressionsStayUnderTheMemoryLimit) {
  FakeClock clock;
  RegexManager regexes(clock.clock());
  const std::size_t limit = 4 * static_cast<std::size_t>(RegexBuildFlags::kSmallMaxMem);
  regexes.set_max_compiled_bytes(limit);
  std::vector<std::vector<std::string>> rules;
  for (int i = 0; i < 12; ++i) rules.push_back({"/r" + std::to_string(i) + "[a-z]+z/"});
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < 12; ++i) {
      clock.advance(std::chrono::seconds(1));
      regexes.cleanup();
      const std::string hit = "https://x.test/r" + std::to_string(i) + "abcz";
      EXPECT_TRUE(regexes.matches(Mask::COMPLETE_REGEX, PatternList(rules[i]), 100 + i, hit)) << i;
      EXPECT_FALSE(regexes.matches(Mask::COMPLETE_REGEX, PatternList(rules[i]), 100 + i, "https://x.test/q")) << i;
      EXPECT_LE(regexes.compiled_bytes(), limit) << i;
    }
  }
  EXPECT_EQ(regexes.entry_kind(100), Kind::Discarded);  // the oldest
  EXPECT_EQ(regexes.entry_kind(111), Kind::Single);     // the latest
  EXPECT_GT(regexes.compiled_regex_count(), 12u);
}

}  // namespace
}  // namespace filter_engine
