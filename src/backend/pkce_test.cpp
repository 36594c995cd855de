#include "backend/pkce.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>

namespace quorvel::backend {
namespace {

TEST(PkceTest, ChallengeOfTheRfc7636Example) {
  EXPECT_EQ(code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PkceTest, BytesThatWouldBiasTheDrawAreDrawnAgain) {
  // 256 is not a multiple of 66: bytes 198..255 would favour the first 58
  // characters, so they are skipped.
  std::deque<std::uint8_t> bytes{0, 65, 198, 255, 66, 197, 131, 250, 1};
  RandomBytes scripted = [&](std::span<std::uint8_t> out) {
    for (auto& b : out) {
      if (bytes.empty()) {
        b = 200;  // always rejected, so a missing byte shows up as a hang guard below
        continue;
      }
      b = bytes.front();
      bytes.pop_front();
    }
  };
  EXPECT_EQ(generate_code_verifier(scripted, 6), "A~A~~B");
}

TEST(PkceTest, VerifiersUseTheWholeAlphabetEvenly) {
  std::set<std::string> seen;
  std::array<int, 66> counts{};
  for (int i = 0; i < 200; ++i) {
    std::string v = generate_code_verifier(secure_random_bytes, 64);
    ASSERT_EQ(v.size(), 64u);
    for (char c : v) {
      auto at = kVerifierAlphabet.find(c);
      ASSERT_NE(at, std::string_view::npos) << c;
      ++counts[at];
    }
    std::string challenge = code_challenge_s256(v);
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_EQ(challenge.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 200u);
  // 12800 draws, about 194 per character: every one appears, none wildly off.
  for (int n : counts) {
    EXPECT_GT(n, 100);
    EXPECT_LT(n, 300);
  }
}

TEST(PkceTest, FormUrlencoding) {
  EXPECT_EQ(form_urlencode("a b&c=d*-._~/:?é"), "a+b%26c%3Dd*-._%7E%2F%3A%3F%C3%A9");
  EXPECT_EQ(form_urlencode("quorvel://auth/callback"), "quorvel%3A%2F%2Fauth%2Fcallback");
}

}  // namespace
}  // namespace quorvel::backend
