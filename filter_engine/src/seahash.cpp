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

// Words are read as they lie: the engine runs on little-endian hosts only
// (its buffer format requires them).
inline std::uint64_t read_word(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The n (1..8) bytes at p, zero-padded: two overlapping loads instead of a
// loop (bytes read twice land on the same bits).
inline std::uint64_t read_partial(const unsigned char* p, std::size_t n) {
  if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return lo | (static_cast<std::uint64_t>(hi) << (8 * (n - 4)));
  }
  return static_cast<std::uint64_t>(p[0]) | (static_cast<std::uint64_t>(p[n / 2]) << (8 * (n / 2))) |
         (static_cast<std::uint64_t>(p[n - 1]) << (8 * (n - 1)));
}

}  // namespace

std::uint64_t seahash(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint64_t a = kSeedA, b = kSeedB, c = kSeedC, d = kSeedD;
  std::size_t i = 0;
  // Whole 32-byte blocks: one word per lane.
  for (; i + 32 <= size; i += 32) {
    a = diffuse(a ^ read_word(p + i));
    b = diffuse(b ^ read_word(p + i + 8));
    c = diffuse(c ^ read_word(p + i + 16));
    d = diffuse(d ^ read_word(p + i + 24));
  }
  // The tail continues the lane rotation; a last partial word is read
  // little-endian and zero-padded.
  auto word = [&](std::size_t at) { return size - at >= 8 ? read_word(p + at) : read_partial(p + at, size - at); };
  if (i < size) {
    a = diffuse(a ^ word(i));
    i += 8;
  }
  if (i < size) {
    b = diffuse(b ^ word(i));
    i += 8;
  }
  if (i < size) {
    c = diffuse(c ^ word(i));
    i += 8;
  }
  if (i < size) d = diffuse(d ^ word(i));
  return diffuse(a ^ b ^ c ^ d ^ static_cast<std::uint64_t>(size));
}

std::uint64_t seahash(std::string_view bytes) { return seahash(bytes.data(), bytes.size()); }

}  // namespace filter_engine
