#include <gtest/gtest.h>

#include <set>
#include <string>

#include "filter_engine/fxhash.h"
#include "filter_engine/seahash.h"

namespace filter_engine {
namespace {

TEST(SeaHash, PublishedVectors) {
  EXPECT_EQ(seahash("foobar"), 5348458858952426560ULL);
  EXPECT_EQ(seahash("to be or not to be"), 1988685042348123509ULL);
}

// The hash as the algorithm reads: byte by byte into little-endian words.
std::uint64_t seahash_by_bytes(std::string_view s) {
  auto diffuse = [](std::uint64_t x) {
    x *= 0x6eed0e9da4d94a4fULL;
    x ^= (x >> 32) >> (x >> 60);
    return x * 0x6eed0e9da4d94a4fULL;
  };
  std::uint64_t lanes[4] = {0x16f11fe89b0d677cULL, 0xb480a793d8e6c86cULL, 0x6fe2e5aaf078ebc9ULL,
                            0x14f994a4c5259381ULL};
  for (std::size_t i = 0, lane = 0; i < s.size(); i += 8, lane = (lane + 1) % 4) {
    std::uint64_t w = 0;
    for (std::size_t k = 0; k < 8 && i + k < s.size(); ++k) w |= std::uint64_t{static_cast<unsigned char>(s[i + k])} << (8 * k);
    lanes[lane] = diffuse(lanes[lane] ^ w);
  }
  return diffuse(lanes[0] ^ lanes[1] ^ lanes[2] ^ lanes[3] ^ s.size());
}

TEST(SeaHash, WordReadsAgreeWithByteReads) {
  std::string text;
  for (int i = 0; i < 200; ++i) text.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
  for (std::size_t start = 0; start < 9; ++start)
    for (std::size_t n = 0; start + n <= text.size(); ++n) {
      const std::string_view s = std::string_view(text).substr(start, n);
      ASSERT_EQ(seahash(s), seahash_by_bytes(s)) << start << "+" << n;
    }
}

TEST(SeaHash, EveryLengthAroundBlockBoundariesIsDistinct) {
  // Lengths 0..70 cross the 8-byte word and 32-byte block boundaries; a
  // mistake in tail handling shows as collisions between prefixes.
  const std::string text(70, 'x');
  std::set<std::uint64_t> seen;
  for (std::size_t n = 0; n <= text.size(); ++n) seen.insert(seahash(std::string_view(text).substr(0, n)));
  EXPECT_EQ(seen.size(), text.size() + 1);
  // A zero byte at the end must count (the length is mixed in).
  EXPECT_NE(seahash(std::string_view("ab\0", 3)), seahash("ab"));
}

TEST(FxHash, TextHashesCloseWithFfByte) {
  // Values from an independent script of the same algorithm (8/4/2/1-byte
  // little-endian steps, then 0xFF).
  EXPECT_EQ(fxhash_str(""), 3117886703346944619ULL);
  EXPECT_EQ(fxhash_str("a"), 12269146538841877247ULL);
  EXPECT_EQ(fxhash_str("banner"), 3290575382701636087ULL);
  EXPECT_EQ(fxhash_str("advertisement-box"), 1984247605195847119ULL);
}

}  // namespace
}  // namespace filter_engine
