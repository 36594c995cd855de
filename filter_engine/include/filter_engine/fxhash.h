// FxHash (64-bit), the fast non-cryptographic hash used for the cosmetic
// class and id tables. A text is hashed as its bytes followed by one closing
// 0xFF byte, so "ab" and "a" + "b" in two calls differ from one another.
//
//   std::uint64_t slot = filter_engine::fxhash_str("banner");
#pragma once

#include <cstdint>
#include <string_view>

namespace filter_engine {

// Running hasher: feed bytes, then read `value()`.
class FxHasher {
 public:
  void write(std::string_view bytes);
  void write_u8(std::uint8_t byte) { add(byte); }
  void write_u64(std::uint64_t word) { add(word); }
  std::uint64_t value() const { return hash_; }

 private:
  void add(std::uint64_t word);
  std::uint64_t hash_ = 0;
};

// Hash of a text as the class and id tables key it: bytes, then 0xFF.
std::uint64_t fxhash_str(std::string_view text);

}  // namespace filter_engine
