/*
 * Tests that every accepted spelling of a Uuid parses to the same value and writes back in one
 * form, that malformed texts parse to nothing, and that bytes keep text order, so the defaulted
 * comparison orders ids by their leading digits.
 */
#include "util/uuid.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// The one text that every accepted spelling must write back as, whatever its case, braces or
// prefix.
constexpr const char* kCanonical = "0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60";

TEST(UuidTest, AcceptedSpellingsAllReadAsTheSameId) {
  const char* spellings[] = {
      "0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60",
      "0B9A5E0C-3F1D-4C2A-9E7B-1D2C3B4A5F60",
      "0b9A5e0C-3F1d-4c2A-9E7b-1d2C3b4A5f60",
      "0b9a5e0c3f1d4c2a9e7b1d2c3b4a5f60",
      "0B9A5E0C3F1D4C2A9E7B1D2C3B4A5F60",
      "{0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60}",
      "{0B9A5E0C-3F1D-4C2A-9E7B-1D2C3B4A5F60}",
      "urn:uuid:0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60",
      "urn:uuid:0B9A5E0C-3F1D-4C2A-9E7B-1D2C3B4A5F60",
  };
  for (const char* text : spellings) {
    auto id = Uuid::parse(text);
    // ASSERT rather than EXPECT, because the next line dereferences `id` and must not run on an
    // empty optional.
    ASSERT_TRUE(id.has_value()) << text;
    EXPECT_EQ(id->to_string(), kCanonical) << text;
  }
}

TEST(UuidTest, RejectsMalformedTexts) {
  // Each entry breaks one rule: exact digit count and hyphen places, hex only, no blanks or
  // trailing newline, a lower-case prefix, and braces or the prefix only around the hyphenated
  // form, never both.
  const char* bad[] = {
      "",
      "0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f6",     // one digit short
      "0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f600",   // one digit long
      "0b9a5e0c3-f1d-4c2a-9e7b-1d2c3b4a5f60",    // hyphen in the wrong place
      "0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f6g",    // not hex
      "0b9a5e0c-3f1d-4c2a-9e7b_1d2c3b4a5f60",    // wrong separator
      " 0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60",   // blank
      "{0b9a5e0c3f1d4c2a9e7b1d2c3b4a5f60}",      // braces need the hyphenated form
      "{0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60",   // unbalanced brace
      "URN:UUID:0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60",
      "urn:uuid:0b9a5e0c3f1d4c2a9e7b1d2c3b4a5f60",
      "urn:uuid:{0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60}",
      "0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60\n",
      "+b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60",
  };
  for (const char* text : bad) EXPECT_FALSE(Uuid::parse(text).has_value()) << '"' << text << '"';
}

TEST(UuidTest, BytesAreInTextOrderAndCompareByValue) {
  auto a = Uuid::parse("00000000-0000-0000-0000-0000000000ff");
  auto b = Uuid::parse("01000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->bytes[15], 0xff);
  EXPECT_EQ(b->bytes[0], 0x01);
  // a is 00…ff and b is 01…00: byte 0 is compared first (0x00 < 0x01), so a sorts before b
  // although its last byte is larger.
  EXPECT_LT(*a, *b);
  EXPECT_EQ(Uuid{}.to_string(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace quorvel
