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
