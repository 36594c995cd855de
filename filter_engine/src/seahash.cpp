#include "filter_engine/seahash.h"

#include <cstring>

namespace filter_engine {
namespace {

constexpr std::uint64_t kSeedA = 0x16f11fe89b0d677cULL;
constexpr std::uint64_t kSeedB = 0xb480a793d8e6c86cULL;
constexpr std::uint64_t kSeedC = 0x6fe2e5aaf078ebc9ULL;
constexpr std::uint64_t kSeedD = 0x14f994a4c5259381ULL;
constexpr std::uint64_t kPrime = 0x6eed0e9da4d94a4fULL;

inline std::uint64_t diffuse(std::uint64_t x) {
  x *= kPrime;
  const std::uint64_t a = x >> 32;
  const std::uint64_t b = x >> 60;
  x ^= a >> b;
  x *= kPrime;
  return x;
}

inline std::uint64_t read_le(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

std::uint64_t seahash(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint64_t a = kSeedA, b = kSeedB, c = kSeedC, d = kSeedD;
  std::size_t i = 0;
  // Whole 32-byte blocks: one word per lane.
  for (; i + 32 <= size; i += 32) {
    a = diffuse(a ^ read_le(p + i, 8));
    b = diffuse(b ^ read_le(p + i + 8, 8));
    c = diffuse(c ^ read_le(p + i + 16, 8));
    d = diffuse(d ^ read_le(p + i + 24, 8));
  }
  // The tail continues the lane rotation; a last partial word is read
  // little-endian and zero-padded.
  std::uint64_t* lanes[4] = {&a, &b, &c, &d};
  for (int lane = 0; i < size; ++lane) {
    const std::size_t n = size - i < 8 ? size - i : 8;
    *lanes[lane] = diffuse(*lanes[lane] ^ read_le(p + i, n));
    i += n;
  }
  return diffuse(a ^ b ^ c ^ d ^ static_cast<std::uint64_t>(size));
}

std::uint64_t seahash(std::string_view bytes) { return seahash(bytes.data(), bytes.size()); }

}  // namespace filter_engine
