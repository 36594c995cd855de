#include "tunnel/wireguard/chacha20_poly1305.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tunnel/wireguard/crypto.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUORVEL_FAST_AEAD 1
#include <immintrin.h>
#endif

namespace quorvel::wireguard {

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using u128 = unsigned __int128;

u64 load64(const u8* p) {
  u64 v;
  std::memcpy(&v, p, 8);
  return v;
}

// Poly1305 over 16-byte blocks, the accumulator in two 64-bit limbs and a
// small third. Clamping leaves the top limb of r a multiple of four, so
// the parts of h * r at 2^128 and above fold back as multiples of
// s1 = r1 + r1 / 4 (2^130 = 5 mod p).
class Poly1305 {
 public:
  explicit Poly1305(const u8* key) {
    r0_ = load64(key) & 0x0ffffffc0fffffffULL;
    r1_ = load64(key + 8) & 0x0ffffffc0ffffffcULL;
    s1_ = r1_ + (r1_ >> 2);
    pad0_ = load64(key + 16);
    pad1_ = load64(key + 24);
  }
  ~Poly1305() { secure_zero(this, sizeof(*this)); }
  Poly1305(const Poly1305&) = delete;
  Poly1305& operator=(const Poly1305&) = delete;

  // Eight blocks at a time in vector registers, for the whole groups of a
  // run of blocks; null where the CPU has no such code.
  using WideBlocks = void (*)(Poly1305& mac, const u8* groups, std::size_t count);

  // The AEAD pads every part with zeros to a whole block.
  void padded(const u8* data, std::size_t size, WideBlocks wide = nullptr) {
    std::size_t whole = size / 16;
    if (wide != nullptr && whole >= kWideFrom) {
      // The odd blocks first, so the vector code starts from h and ends
      // on the message's last whole block.
      const std::size_t head = whole % 8;
      blocks(data, head);
      wide(*this, data + head * 16, (whole - head) / 8);
      data += whole * 16;
      size -= whole * 16;
      whole = 0;
    }
    blocks(data, whole);
    if (size % 16 != 0) {
      u8 last[16] = {};
      std::memcpy(last, data + size / 16 * 16, size % 16);
      blocks(last, 1);
    }
  }

  void lengths(std::size_t aad, std::size_t text) {
    u8 block[16];
    const u64 a = aad, t = text;
    std::memcpy(block, &a, 8);
    std::memcpy(block + 8, &t, 8);
    blocks(block, 1);
  }

  void tag(u8* out) {
    // Fold what sits at 2^130 and above, then subtract p once if h >= p.
    u64 c = (h2_ & ~u64{3}) + (h2_ >> 2);
    h2_ &= 3;
    u128 a = u128{h0_} + c;
    h0_ = static_cast<u64>(a);
    a = u128{h1_} + static_cast<u64>(a >> 64);
    h1_ = static_cast<u64>(a);
    h2_ += static_cast<u64>(a >> 64);
    a = u128{h0_} + 5;
    const u64 g0 = static_cast<u64>(a);
    a = u128{h1_} + static_cast<u64>(a >> 64);
    const u64 g1 = static_cast<u64>(a);
    const u64 g2 = h2_ + static_cast<u64>(a >> 64);
    const u64 take_g = u64{0} - (g2 >> 2);
    h0_ = (h0_ & ~take_g) | (g0 & take_g);
    h1_ = (h1_ & ~take_g) | (g1 & take_g);
    a = u128{h0_} + pad0_;
    const u64 lo = static_cast<u64>(a);
    const u64 hi = h1_ + pad1_ + static_cast<u64>(a >> 64);
    std::memcpy(out, &lo, 8);
    std::memcpy(out + 8, &hi, 8);
  }

 private:
  friend void poly1305_wide_blocks(Poly1305& mac, const u8* groups, std::size_t count);
  static constexpr std::size_t kWideFrom = 32;  // below, the setup costs more than it saves

  void blocks(const u8* m, std::size_t count) {
    u64 h0 = h0_, h1 = h1_, h2 = h2_;
    const u64 r0 = r0_, r1 = r1_, s1 = s1_;
    for (std::size_t i = 0; i < count; ++i, m += 16) {
      u128 a = u128{h0} + load64(m);
      h0 = static_cast<u64>(a);
      a = u128{h1} + load64(m + 8) + static_cast<u64>(a >> 64);
      h1 = static_cast<u64>(a);
      h2 += static_cast<u64>(a >> 64) + 1;  // the block's 2^128 bit
      const u128 d0 = u128{h0} * r0 + u128{h1} * s1;
      u128 d1 = u128{h0} * r1 + u128{h1} * r0 + u128{h2 * s1};
      u64 d2 = h2 * r0;
      h0 = static_cast<u64>(d0);
      d1 += static_cast<u64>(d0 >> 64);
      h1 = static_cast<u64>(d1);
      d2 += static_cast<u64>(d1 >> 64);
      h2 = d2 & 3;
      a = u128{h0} + ((d2 & ~u64{3}) + (d2 >> 2));  // 5 * (d2 >> 2)
      h0 = static_cast<u64>(a);
      a = u128{h1} + static_cast<u64>(a >> 64);
      h1 = static_cast<u64>(a);
      h2 += static_cast<u64>(a >> 64);
    }
    h0_ = h0;
    h1_ = h1;
    h2_ = h2;
  }

  u64 r0_, r1_, s1_, pad0_, pad1_;
  u64 h0_ = 0, h1_ = 0, h2_ = 0;
};

}  // namespace

#ifdef QUORVEL_FAST_AEAD

#define QUORVEL_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw")))

// GCC 12 warns about the undefined source register inside its own
// _mm512_rol_epi32 and shifts; nothing here reads it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

u32 load32(const u8* p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
}

// Poly1305 eight blocks at a time with AVX-512 IFMA (52-bit multiplies).
// Lane j takes blocks j, j + 8, ... of the run in radix 2^44 (limbs of 44,
// 44 and 42 bits); every step multiplies all lanes by r^8, the last one
// lane j by r^(8 - j), and the lanes' sum is what the serial code would
// have reached.
constexpr u64 kMask44 = (u64{1} << 44) - 1;
constexpr u64 kMask42 = (u64{1} << 42) - 1;

struct Limbs44 {
  u64 l0, l1, l2;
};

// lo + hi * 2^64 + top * 2^128 in radix 2^44.
Limbs44 to_radix44(u64 lo, u64 hi, u64 top) {
  return {lo & kMask44, ((lo >> 44) | (hi << 20)) & kMask44, (hi >> 24) | (top << 40)};
}

// a * b mod 2^130 - 5, limbs carried back under 2^44, 2^44 (+1) and 2^42.
// 2^132 = 20 mod p folds every product past the top limb.
inline Limbs44 multiply44(const Limbs44& a, const Limbs44& b) {
  const u64 s1 = b.l1 * 20, s2 = b.l2 * 20;
  const u128 d0 = u128{a.l0} * b.l0 + u128{a.l1} * s2 + u128{a.l2} * s1;
  u128 d1 = u128{a.l0} * b.l1 + u128{a.l1} * b.l0 + u128{a.l2} * s2;
  u128 d2 = u128{a.l0} * b.l2 + u128{a.l1} * b.l1 + u128{a.l2} * b.l0;
  u64 r0 = static_cast<u64>(d0) & kMask44;
  d1 += static_cast<u64>(d0 >> 44);
  u64 r1 = static_cast<u64>(d1) & kMask44;
  d2 += static_cast<u64>(d1 >> 44);
  const u64 r2 = static_cast<u64>(d2) & kMask42;
  r0 += static_cast<u64>(d2 >> 42) * 5;
  r1 += r0 >> 44;
  r0 &= kMask44;
  return {r0, r1, r2};
}

#define QUORVEL_IFMA __attribute__((target("avx512f,avx512ifma")))

// A multiplier in vector form: limbs and the folded 20 * limb of the upper two.
struct WideFactor {
  __m512i r0, r1, r2, s1, s2;
};

// Lane j of the result multiplies by lanes[j].
QUORVEL_IFMA void load_factor(WideFactor& k, const Limbs44 (&lanes)[8]) {
#define QUORVEL_LANES(limb, times)                                                                 \
  _mm512_setr_epi64(static_cast<long long>(lanes[0].limb * (times)),                                \
                    static_cast<long long>(lanes[1].limb * (times)),                                \
                    static_cast<long long>(lanes[2].limb * (times)),                                \
                    static_cast<long long>(lanes[3].limb * (times)),                                \
                    static_cast<long long>(lanes[4].limb * (times)),                                \
                    static_cast<long long>(lanes[5].limb * (times)),                                \
                    static_cast<long long>(lanes[6].limb * (times)),                                \
                    static_cast<long long>(lanes[7].limb * (times)))
  k.r0 = QUORVEL_LANES(l0, 1);
  k.r1 = QUORVEL_LANES(l1, 1);
  k.r2 = QUORVEL_LANES(l2, 1);
  k.s1 = QUORVEL_LANES(l1, 20);
  k.s2 = QUORVEL_LANES(l2, 20);
#undef QUORVEL_LANES
}

// Every lane multiplies by `power`.
QUORVEL_IFMA void broadcast_factor(WideFactor& k, const Limbs44& power) {
  k.r0 = _mm512_set1_epi64(static_cast<long long>(power.l0));
  k.r1 = _mm512_set1_epi64(static_cast<long long>(power.l1));
  k.r2 = _mm512_set1_epi64(static_cast<long long>(power.l2));
  k.s1 = _mm512_set1_epi64(static_cast<long long>(power.l1 * 20));
  k.s2 = _mm512_set1_epi64(static_cast<long long>(power.l2 * 20));
}

// h = h * k with h's limbs under 2^45 and k's under 2^49: each product's
// low 52 bits stay in its limb, the high part (at 2^52 = 2^44 * 2^8) goes
// to the next limb shifted by 8, and the top limb's high part (at 2^140)
// folds to limb 0 times 5 * 2^10.
QUORVEL_IFMA void multiply_wide(__m512i& h0, __m512i& h1, __m512i& h2, const WideFactor& k) {
  const __m512i zero = _mm512_setzero_si512();
  __m512i lo0 = _mm512_madd52lo_epu64(zero, h0, k.r0);
  __m512i hi0 = _mm512_madd52hi_epu64(zero, h0, k.r0);
  __m512i lo1 = _mm512_madd52lo_epu64(zero, h0, k.r1);
  __m512i hi1 = _mm512_madd52hi_epu64(zero, h0, k.r1);
  __m512i lo2 = _mm512_madd52lo_epu64(zero, h0, k.r2);
  __m512i hi2 = _mm512_madd52hi_epu64(zero, h0, k.r2);
  lo0 = _mm512_madd52lo_epu64(lo0, h1, k.s2);
  hi0 = _mm512_madd52hi_epu64(hi0, h1, k.s2);
  lo1 = _mm512_madd52lo_epu64(lo1, h1, k.r0);
  hi1 = _mm512_madd52hi_epu64(hi1, h1, k.r0);
  lo2 = _mm512_madd52lo_epu64(lo2, h1, k.r1);
  hi2 = _mm512_madd52hi_epu64(hi2, h1, k.r1);
  lo0 = _mm512_madd52lo_epu64(lo0, h2, k.s1);
  hi0 = _mm512_madd52hi_epu64(hi0, h2, k.s1);
  lo1 = _mm512_madd52lo_epu64(lo1, h2, k.s2);
  hi1 = _mm512_madd52hi_epu64(hi1, h2, k.s2);
  lo2 = _mm512_madd52lo_epu64(lo2, h2, k.r0);
  hi2 = _mm512_madd52hi_epu64(hi2, h2, k.r0);
  __m512i t0 = _mm512_add_epi64(lo0, _mm512_add_epi64(_mm512_slli_epi64(hi2, 12), _mm512_slli_epi64(hi2, 10)));
  __m512i t1 = _mm512_add_epi64(lo1, _mm512_slli_epi64(hi0, 8));
  __m512i t2 = _mm512_add_epi64(lo2, _mm512_slli_epi64(hi1, 8));
  const __m512i mask44 = _mm512_set1_epi64(static_cast<long long>(kMask44));
  const __m512i mask42 = _mm512_set1_epi64(static_cast<long long>(kMask42));
  t1 = _mm512_add_epi64(t1, _mm512_srli_epi64(t0, 44));
  t0 = _mm512_and_si512(t0, mask44);
  t2 = _mm512_add_epi64(t2, _mm512_srli_epi64(t1, 44));
  t1 = _mm512_and_si512(t1, mask44);
  const __m512i c = _mm512_srli_epi64(t2, 42);
  h2 = _mm512_and_si512(t2, mask42);
  h0 = _mm512_add_epi64(t0, _mm512_add_epi64(c, _mm512_slli_epi64(c, 2)));
  h1 = t1;
}

QUORVEL_IFMA void poly1305_wide_blocks(Poly1305& mac, const u8* m, std::size_t groups) {
  Limbs44 power[9];
  power[1] = to_radix44(mac.r0_, mac.r1_, 0);
  power[2] = multiply44(power[1], power[1]);
  power[3] = multiply44(power[2], power[1]);
  power[4] = multiply44(power[2], power[2]);
  for (int i = 5; i <= 8; ++i) power[i] = multiply44(power[4], power[i - 4]);
  const Limbs44 last[8] = {power[8], power[7], power[6], power[5], power[4], power[3], power[2], power[1]};
  WideFactor step, final_step;
  broadcast_factor(step, power[8]);
  load_factor(final_step, last);

  const Limbs44 start = to_radix44(mac.h0_, mac.h1_, mac.h2_);
  __m512i h0 = _mm512_setr_epi64(static_cast<long long>(start.l0), 0, 0, 0, 0, 0, 0, 0);
  __m512i h1 = _mm512_setr_epi64(static_cast<long long>(start.l1), 0, 0, 0, 0, 0, 0, 0);
  __m512i h2 = _mm512_setr_epi64(static_cast<long long>(start.l2), 0, 0, 0, 0, 0, 0, 0);
  const __m512i low_words = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
  const __m512i high_words = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
  const __m512i mask44 = _mm512_set1_epi64(static_cast<long long>(kMask44));
  const __m512i block_bit = _mm512_set1_epi64(static_cast<long long>(u64{1} << 40));  // 2^128
  for (std::size_t g = 0; g < groups; ++g, m += 128) {
    const __m512i a = _mm512_loadu_si512(m), b = _mm512_loadu_si512(m + 64);
    const __m512i lo = _mm512_permutex2var_epi64(a, low_words, b);
    const __m512i hi = _mm512_permutex2var_epi64(a, high_words, b);
    h0 = _mm512_add_epi64(h0, _mm512_and_si512(lo, mask44));
    h1 = _mm512_add_epi64(
        h1, _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 44), _mm512_slli_epi64(hi, 20)), mask44));
    h2 = _mm512_add_epi64(h2, _mm512_or_si512(_mm512_srli_epi64(hi, 24), block_bit));
    multiply_wide(h0, h1, h2, g + 1 < groups ? step : final_step);
  }
  u64 t0 = static_cast<u64>(_mm512_reduce_add_epi64(h0));
  u64 t1 = static_cast<u64>(_mm512_reduce_add_epi64(h1));
  u64 t2 = static_cast<u64>(_mm512_reduce_add_epi64(h2));
  t1 += t0 >> 44;
  t0 &= kMask44;
  t2 += t1 >> 44;
  t1 &= kMask44;
  t0 += (t2 >> 42) * 5;
  t2 &= kMask42;
  t1 += t0 >> 44;
  t0 &= kMask44;
  t2 += t1 >> 44;
  t1 &= kMask44;
  mac.h0_ = t0 | (t1 << 44);
  mac.h1_ = (t1 >> 20) | (t2 << 24);
  mac.h2_ = t2 >> 40;
  secure_zero(power, sizeof(power));
}

// One ChaCha20 double round over vectors holding word i of many blocks.
#define QUORVEL_QUARTER(add, xor_, rol, a, b, c, d)  \
  x[a] = add(x[a], x[b]);                            \
  x[d] = rol(xor_(x[d], x[a]), 16);                  \
  x[c] = add(x[c], x[d]);                            \
  x[b] = rol(xor_(x[b], x[c]), 12);                  \
  x[a] = add(x[a], x[b]);                            \
  x[d] = rol(xor_(x[d], x[a]), 8);                   \
  x[c] = add(x[c], x[d]);                            \
  x[b] = rol(xor_(x[b], x[c]), 7);
#define QUORVEL_DOUBLE_ROUND(add, xor_, rol)        \
  QUORVEL_QUARTER(add, xor_, rol, 0, 4, 8, 12)      \
  QUORVEL_QUARTER(add, xor_, rol, 1, 5, 9, 13)      \
  QUORVEL_QUARTER(add, xor_, rol, 2, 6, 10, 14)     \
  QUORVEL_QUARTER(add, xor_, rol, 3, 7, 11, 15)     \
  QUORVEL_QUARTER(add, xor_, rol, 0, 5, 10, 15)     \
  QUORVEL_QUARTER(add, xor_, rol, 1, 6, 11, 12)     \
  QUORVEL_QUARTER(add, xor_, rol, 2, 7, 8, 13)      \
  QUORVEL_QUARTER(add, xor_, rol, 3, 4, 9, 14)

// The keystream of blocks state[12] .. state[12] + 15, in block order.
QUORVEL_AVX512 void keystream16(const u32* state, u8* out) {
  __m512i start[16], x[16];
  for (int i = 0; i < 16; ++i) start[i] = _mm512_set1_epi32(static_cast<int>(state[i]));
  start[12] = _mm512_add_epi32(start[12], _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  for (int i = 0; i < 16; ++i) x[i] = start[i];
  for (int round = 0; round < 10; ++round) {
    QUORVEL_DOUBLE_ROUND(_mm512_add_epi32, _mm512_xor_si512, _mm512_rol_epi32)
  }
  for (int i = 0; i < 16; ++i) x[i] = _mm512_add_epi32(x[i], start[i]);
  // Transpose: within each 128-bit lane first, so that g[q][k] holds words
  // 4q .. 4q + 3 of block 4 * lane + k, then gather the four lanes.
  __m512i g[4][4];
  for (int q = 0; q < 4; ++q) {
    const __m512i t0 = _mm512_unpacklo_epi32(x[4 * q], x[4 * q + 1]);
    const __m512i t1 = _mm512_unpackhi_epi32(x[4 * q], x[4 * q + 1]);
    const __m512i t2 = _mm512_unpacklo_epi32(x[4 * q + 2], x[4 * q + 3]);
    const __m512i t3 = _mm512_unpackhi_epi32(x[4 * q + 2], x[4 * q + 3]);
    g[q][0] = _mm512_unpacklo_epi64(t0, t2);
    g[q][1] = _mm512_unpackhi_epi64(t0, t2);
    g[q][2] = _mm512_unpacklo_epi64(t1, t3);
    g[q][3] = _mm512_unpackhi_epi64(t1, t3);
  }
  auto* blocks = reinterpret_cast<__m512i*>(out);
  for (int k = 0; k < 4; ++k) {
    const __m512i low01 = _mm512_shuffle_i32x4(g[0][k], g[1][k], 0x44);
    const __m512i low23 = _mm512_shuffle_i32x4(g[2][k], g[3][k], 0x44);
    const __m512i high01 = _mm512_shuffle_i32x4(g[0][k], g[1][k], 0xee);
    const __m512i high23 = _mm512_shuffle_i32x4(g[2][k], g[3][k], 0xee);
    _mm512_storeu_si512(blocks + k, _mm512_shuffle_i32x4(low01, low23, 0x88));
    _mm512_storeu_si512(blocks + 4 + k, _mm512_shuffle_i32x4(low01, low23, 0xdd));
    _mm512_storeu_si512(blocks + 8 + k, _mm512_shuffle_i32x4(high01, high23, 0x88));
    _mm512_storeu_si512(blocks + 12 + k, _mm512_shuffle_i32x4(high01, high23, 0xdd));
  }
}

// The same for eight blocks, two state words to a 512-bit register (word
// 2i of the eight blocks in the low half, 2i + 1 in the high half): half
// the instructions of 256-bit registers, for four moves of halves between
// registers on each side of a diagonal round.
#define QUORVEL_QUARTER_512(a, b, c, d)                      \
  a = _mm512_add_epi32(a, b);                                \
  d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 16);          \
  c = _mm512_add_epi32(c, d);                                \
  b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 12);          \
  a = _mm512_add_epi32(a, b);                                \
  d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 8);           \
  c = _mm512_add_epi32(c, d);                                \
  b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 7);

QUORVEL_AVX512 void keystream8(const u32* state, u8* out) {
  __m512i start[8], v[8];
  for (int i = 0; i < 8; ++i) {
    start[i] = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_set1_epi32(static_cast<int>(state[2 * i]))),
                                  _mm256_set1_epi32(static_cast<int>(state[2 * i + 1])), 1);
  }
  start[6] = _mm512_add_epi32(start[6], _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0, 0, 0, 0));
  for (int i = 0; i < 8; ++i) v[i] = start[i];
  // [P's high half | Q's low half]
  constexpr int kHighLow = 0x4e;
  for (int round = 0; round < 10; ++round) {
    // Columns: words (0 1, 4 5, 8 9, 12 13) and (2 3, 6 7, 10 11, 14 15).
    QUORVEL_QUARTER_512(v[0], v[2], v[4], v[6])
    QUORVEL_QUARTER_512(v[1], v[3], v[5], v[7])
    // Diagonals: (0 1, 5 6, 10 11, 15 12) and (2 3, 7 4, 8 9, 13 14).
    __m512i b0 = _mm512_shuffle_i64x2(v[2], v[3], kHighLow), b1 = _mm512_shuffle_i64x2(v[3], v[2], kHighLow);
    __m512i d0 = _mm512_shuffle_i64x2(v[7], v[6], kHighLow), d1 = _mm512_shuffle_i64x2(v[6], v[7], kHighLow);
    QUORVEL_QUARTER_512(v[0], b0, v[5], d0)
    QUORVEL_QUARTER_512(v[1], b1, v[4], d1)
    v[2] = _mm512_shuffle_i64x2(b1, b0, kHighLow);
    v[3] = _mm512_shuffle_i64x2(b0, b1, kHighLow);
    v[6] = _mm512_shuffle_i64x2(d0, d1, kHighLow);
    v[7] = _mm512_shuffle_i64x2(d1, d0, kHighLow);
  }
  __m256i x[16];
  for (int i = 0; i < 8; ++i) {
    const __m512i word_pair = _mm512_add_epi32(v[i], start[i]);
    x[2 * i] = _mm512_castsi512_si256(word_pair);
    x[2 * i + 1] = _mm512_extracti64x4_epi64(word_pair, 1);
  }
  __m256i g[4][4];
  for (int q = 0; q < 4; ++q) {
    const __m256i t0 = _mm256_unpacklo_epi32(x[4 * q], x[4 * q + 1]);
    const __m256i t1 = _mm256_unpackhi_epi32(x[4 * q], x[4 * q + 1]);
    const __m256i t2 = _mm256_unpacklo_epi32(x[4 * q + 2], x[4 * q + 3]);
    const __m256i t3 = _mm256_unpackhi_epi32(x[4 * q + 2], x[4 * q + 3]);
    g[q][0] = _mm256_unpacklo_epi64(t0, t2);
    g[q][1] = _mm256_unpackhi_epi64(t0, t2);
    g[q][2] = _mm256_unpacklo_epi64(t1, t3);
    g[q][3] = _mm256_unpackhi_epi64(t1, t3);
  }
  auto* halves = reinterpret_cast<__m256i*>(out);
  for (int k = 0; k < 4; ++k) {
    _mm256_storeu_si256(halves + 2 * k, _mm256_permute2x128_si256(g[0][k], g[1][k], 0x20));
    _mm256_storeu_si256(halves + 2 * k + 1, _mm256_permute2x128_si256(g[2][k], g[3][k], 0x20));
    _mm256_storeu_si256(halves + 8 + 2 * k, _mm256_permute2x128_si256(g[0][k], g[1][k], 0x31));
    _mm256_storeu_si256(halves + 8 + 2 * k + 1, _mm256_permute2x128_si256(g[2][k], g[3][k], 0x31));
  }
}

#undef QUORVEL_QUARTER_512
#undef QUORVEL_DOUBLE_ROUND
#undef QUORVEL_QUARTER
#pragma GCC diagnostic pop

QUORVEL_AVX512 void xor_into(const u8* in, const u8* stream, u8* out, std::size_t size) {
  for (; size >= 64; size -= 64, in += 64, stream += 64, out += 64) {
    _mm512_storeu_si512(out, _mm512_xor_si512(_mm512_loadu_si512(in), _mm512_loadu_si512(stream)));
  }
  if (size > 0) {
    const __mmask64 mask = (~u64{0}) >> (64 - size);
    _mm512_mask_storeu_epi8(out, mask,
                            _mm512_xor_si512(_mm512_maskz_loadu_epi8(mask, in), _mm512_maskz_loadu_epi8(mask, stream)));
  }
}

constexpr std::size_t kBlock = 64;
constexpr std::size_t kWide = 16;    // blocks per 512-bit pass
constexpr std::size_t kNarrow = 8;   // blocks per 256-bit pass

// Blocks for a pass that must still cover `bytes` of keystream: the narrow
// pass where it is enough (a full-sized packet takes one of each).
std::size_t pass_blocks(std::size_t bytes) { return bytes > kNarrow * kBlock ? kWide : kNarrow; }

QUORVEL_AVX512 void keystream(const u32* state, std::size_t blocks, u8* out) {
  if (blocks == kWide) {
    keystream16(state, out);
  } else {
    keystream8(state, out);
  }
}

// The message's cipher state: block 0 gives the Poly1305 key, the text is
// XORed with blocks 1 on. The first pass is made ahead so that opening can
// check the tag before writing anything.
class Stream {
 public:
  Stream(std::span<const u8, 32> key, std::span<const u8, 12> nonce, std::size_t text_size) {
    state_[0] = 0x61707865;
    state_[1] = 0x3320646e;
    state_[2] = 0x79622d32;
    state_[3] = 0x6b206574;
    for (int i = 0; i < 8; ++i) state_[4 + i] = load32(key.data() + 4 * i);
    state_[12] = 0;
    for (int i = 0; i < 3; ++i) state_[13 + i] = load32(nonce.data() + 4 * i);
    first_blocks_ = pass_blocks(kBlock + text_size);
    keystream(state_, first_blocks_, buffer_);
  }
  ~Stream() {
    secure_zero(buffer_, kBlock);
    secure_zero(state_, sizeof(state_));
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  const u8* poly_key() const { return buffer_; }

  void apply(const u8* in, u8* out, std::size_t size) {
    std::size_t n = std::min(size, (first_blocks_ - 1) * kBlock);
    xor_into(in, buffer_ + kBlock, out, n);
    state_[12] += static_cast<u32>(first_blocks_);
    for (in += n, out += n, size -= n; size > 0; in += n, out += n, size -= n) {
      const std::size_t blocks = pass_blocks(size);
      keystream(state_, blocks, buffer_ + kBlock);
      state_[12] += static_cast<u32>(blocks);
      n = std::min(size, blocks * kBlock);
      xor_into(in, buffer_ + kBlock, out, n);
    }
  }

 private:
  u32 state_[16];
  std::size_t first_blocks_;
  alignas(64) u8 buffer_[kBlock + kWide * kBlock];
};

bool equal_tags(const u8* a, const u8* b) {
  u8 difference = 0;
  for (int i = 0; i < 16; ++i) difference |= static_cast<u8>(a[i] ^ b[i]);
  return difference == 0;
}

Poly1305::WideBlocks wide_poly1305() {
  static const Poly1305::WideBlocks wide = __builtin_cpu_supports("avx512ifma") ? poly1305_wide_blocks : nullptr;
  return wide;
}

}  // namespace

bool fast_aead_available() {
  static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                                __builtin_cpu_supports("avx512bw");
  return available;
}

void fast_aead_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
  Stream stream(key, nonce, plaintext.size());
  Poly1305 mac(stream.poly_key());
  stream.apply(plaintext.data(), out, plaintext.size());
  mac.padded(aad.data(), aad.size());
  mac.padded(out, plaintext.size(), wide_poly1305());
  mac.lengths(aad.size(), plaintext.size());
  mac.tag(out + plaintext.size());
}

bool fast_aead_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed, std::uint8_t* out) {
  if (sealed.size() < 16) return false;
  const std::size_t size = sealed.size() - 16;
  Stream stream(key, nonce, size);
  u8 tag[16];
  {
    Poly1305 mac(stream.poly_key());
    mac.padded(aad.data(), aad.size());
    mac.padded(sealed.data(), size, wide_poly1305());
    mac.lengths(aad.size(), size);
    mac.tag(tag);
  }
  if (!equal_tags(tag, sealed.data() + size)) return false;
  stream.apply(sealed.data(), out, size);
  return true;
}

#else  // no x86-64 vector code in this build: AeadContext stays on OpenSSL

bool fast_aead_available() { return false; }

void fast_aead_seal(std::span<const std::uint8_t, 32>, std::span<const std::uint8_t, 12>, std::span<const std::uint8_t>,
                    std::span<const std::uint8_t>, std::uint8_t*) {
  std::abort();
}

bool fast_aead_open(std::span<const std::uint8_t, 32>, std::span<const std::uint8_t, 12>, std::span<const std::uint8_t>,
                    std::span<const std::uint8_t>, std::uint8_t*) {
  std::abort();
}

#endif

void poly1305_padded(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message,
                     std::uint8_t* tag) {
  Poly1305 mac(key.data());
#ifdef QUORVEL_FAST_AEAD
  mac.padded(message.data(), message.size(), wide_poly1305());
#else
  mac.padded(message.data(), message.size());
#endif
  mac.tag(tag);
}

}  // namespace quorvel::wireguard
