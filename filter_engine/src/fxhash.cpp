/*
 * Hashes byte strings into a 64-bit state, mixing each word in by rotating the state 5 bits left,
 * xoring the word and multiplying by a constant. write takes 8-byte chunks and then at most one
 * 4-, 2- and 1-byte tail. Each is read little-endian byte by byte, so results match across byte
 * orders.
 */
#include "filter_engine/fxhash.h"

#include <bit>

namespace filter_engine {
namespace {
constexpr std::uint64_t kSeed = 0x517cc1b727220a95ULL;

std::uint64_t read_le(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}
}  // namespace

void FxHasher::add(std::uint64_t word) { hash_ = (std::rotl(hash_, 5) ^ word) * kSeed; }

void FxHasher::write(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  while (n >= 8) {
    add(read_le(p, 8));
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    add(read_le(p, 4));
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    add(read_le(p, 2));
    p += 2;
    n -= 2;
  }
  if (n >= 1) add(*p);
}

std::uint64_t fxhash_str(std::string_view text) {
  FxHasher h;
  h.write(text);
  h.write_u8(0xff);
  return h.value();
}

}  // namespace filter_engine
