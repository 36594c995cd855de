#include "filter_engine/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter_engine/seahash.h"
#include "text_util.h"

namespace filter_engine {
namespace {

std::vector<std::uint64_t> toks(std::string_view text, bool skip_first = false, bool skip_last = false) {
  TokenBuffer buf;
  tokenize(text, skip_first, skip_last, buf);
  return {buf.view().begin(), buf.view().end()};
}
std::vector<std::uint64_t> hashes(std::initializer_list<std::string_view> words) {
  std::vector<std::uint64_t> out;
  for (auto w : words) out.push_back(seahash(w));
  return out;
}

struct TokenCase {
  const char* text;
  bool skip_first;
  bool skip_last;
  std::vector<std::string_view> expected;
};

TEST(Tokenizer, Cases) {
  const std::vector<TokenCase> cases = {
      {"a/bb/ccc", false, false, {"bb", "ccc"}},
      {"ab*cd", false, false, {}},
      {"ab-cd", false, false, {"ab", "cd"}},
      {"x*ab/cd", false, false, {"cd"}},  // ab follows a "*"
      {"100%25off", false, false, {"100%25off"}},
      {"abc/def", true, false, {"def"}},
      {"abc", true, false, {"abc"}},  // runs to the end: not a "first" token
      {"abc/def", false, true, {"abc"}},
      {"abc", false, true, {}},
      {"/abc/def/", true, true, {"abc", "def"}},
      {"\xC3\xA9", false, false, {"\xC3\xA9"}},              // é: 2 bytes, kept
      {"a\xC2\xA9" "b", false, false, {}},                    // U+00A9 separates
      {"\xC2\xAA" "b", false, false, {"\xC2\xAA" "b"}},       // U+00AA is a letter
      {"caf\xC3\xA9-bar", false, false, {"caf\xC3\xA9", "bar"}},
      {"https://ex.com/\xD0\xBC\xD0\xB8\xD1\x80?q=1", false, false,
       {"https", "ex", "com", "\xD0\xBC\xD0\xB8\xD1\x80"}},  // "1" is too short
      {"\xFF\xFE" "ab", false, false, {"ab"}},               // invalid bytes separate
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> want;
    for (auto w : c.expected) want.push_back(seahash(w));
    EXPECT_EQ(toks(c.text, c.skip_first, c.skip_last), want) << c.text;
  }
}

TEST(Tokenizer, StopsAt255Tokens) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "ab/";
  TokenBuffer buf;
  tokenize(text, false, false, buf);
  EXPECT_EQ(buf.count, 255u);
  // A buffer that already holds tokens only fills up to the same limit.
  TokenBuffer partial;
  partial.push(1);
  partial.push(2);
  tokenize(text, false, false, partial);
  EXPECT_EQ(partial.count, 255u);
  EXPECT_EQ(partial.hashes[0], 1u);
}

TEST(Tokenizer, AppendsBehindExistingTokens) {
  TokenBuffer buf;
  tokenize("foo", false, false, buf);
  tokenize("bar", false, false, buf);
  EXPECT_EQ(std::vector<std::uint64_t>(buf.view().begin(), buf.view().end()), hashes({"foo", "bar"}));
}

// The one-pass form used for request URLs gives what lowering and then
// tokenizing gives, behind tokens already in the output, non-ASCII text
// (which leaves the fast path midway) included.
TEST(Tokenizer, LowercaseAndTokenizeAgreesWithTheTwoSteps) {
  const std::string many = [] {
    std::string s = "https://Example.com/";
    for (int i = 0; i < 300; ++i) s += "Seg" + std::to_string(i) + "/";
    return s;
  }();
  const std::string_view texts[] = {
      "",
      "a",
      "https://Ads.Example.COM/Banner.PNG?ID=42&x=%7E1",
      "https://a.co/x*ab*/cd*ef/gh",
      "*lead/tail*",
      "ab*",
      "https://cdn.example/%E2%82%ACprice/q",
      "https://ex.com/caf\xc3\xa9/\xc3\x89T\xc3\x89/Z",
      "https://ex.com/caf\xc3\xa9",
      "https://ex.com/CAF\xc3\xa9/MENU/Item",
      "HTTPS://X.Y/\xe2\x80\x94" "AB*CD",
      many,
  };
  // URLs are read 16 and 64 bytes at a time: tokens, "*" and non-ASCII
  // bytes on both sides of those boundaries, from a fixed seed.
  std::vector<std::string> generated;
  std::uint64_t seed = 0x70CE;
  const char alphabet[] = {'a', 'Z', '0', '%', '/', '*', '.', '\xc3', '\xa9', 'q'};
  for (std::size_t length : {15u, 16u, 17u, 31u, 32u, 63u, 64u, 65u, 127u, 128u, 129u, 200u}) {
    for (int variant = 0; variant < 40; ++variant) {
      std::string s;
      for (std::size_t i = 0; i < length; ++i) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        // Mostly ASCII, so that most texts take the fast path to the end.
        const std::size_t pick = (seed >> 33) % (variant % 4 == 0 ? 10 : 8);
        s.push_back(alphabet[pick]);
      }
      generated.push_back(std::move(s));
    }
  }
  std::vector<std::string_view> all(std::begin(texts), std::end(texts));
  all.insert(all.end(), generated.begin(), generated.end());
  for (std::string_view text : all) {
    const std::string lowered = text::ascii_lowercase(text);
    std::vector<std::uint64_t> expected = {7, 9};
    tokenize_all(lowered, expected);
    std::string lower = "left over";
    std::vector<std::uint64_t> got = {7, 9};
    lowercase_and_tokenize_all(text, lower, got);
    EXPECT_EQ(lower, lowered) << text;
    EXPECT_EQ(got, expected) << text;
  }
}

}  // namespace
}  // namespace filter_engine
