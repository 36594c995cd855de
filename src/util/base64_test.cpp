#include "util/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64Test, KnownVectorsRoundTrip) {
  struct Case {
    std::string plain, standard, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    auto plain = bytes_of(c.plain);
    EXPECT_EQ(base64_encode(plain), c.standard);
    EXPECT_EQ(base64url_encode_nopad(plain), c.url);
    auto back = base64_decode(c.standard);
    ASSERT_TRUE(back.has_value()) << c.standard;
    EXPECT_EQ(*back, plain);
  }
}

TEST(Base64Test, ThirtyTwoByteKeyIsFortyFourCharacters) {
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::string text = base64_encode(key);
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  EXPECT_EQ(base64_decode(text), key);
}

TEST(Base64Test, DecodeRejectsNonCanonicalTexts) {
  const char* bad[] = {
      "Zg",          // padding missing
      "Zg=",         // length not a multiple of four
      "Zg===",       // too much padding
      "Z===",        // one symbol cannot carry a byte
      "Zh==",        // stray bits under the padding
      "Zm9=",        // stray bits under one "="
      "Zm=v",        // padding inside
      "Zg==Zg==",    // padding before the end
      "Zm9v\n",      // white space
      "Zm 9",        // blank
      "-_-_",        // URL-safe alphabet
      "Zm9v!A==",
  };
  for (const char* text : bad) EXPECT_FALSE(base64_decode(text).has_value()) << '"' << text << '"';
}

}  // namespace
}  // namespace quorvel
