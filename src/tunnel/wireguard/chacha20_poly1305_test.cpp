/*
 * Checks fast_aead_seal, fast_aead_open and poly1305_padded against OpenSSL computing the same
 * construction. The AEAD tests cover sizes where the vector code changes path, in-place use, and
 * rejection of any changed byte with nothing written. The Poly1305 test pushes the final reduction
 * to its edges and runs on every CPU, taking the IFMA code or the serial code as the CPU allows.
 */
#include "tunnel/wireguard/chacha20_poly1305.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "tunnel/wireguard/testing/openssl_reference.h"

namespace quorvel::wireguard {
namespace {

using Buffer = std::vector<std::uint8_t>;

// OpenSSL as the reference: the same construction computed independently.
Buffer openssl_seal(const std::array<std::uint8_t, 32>& key, const std::array<std::uint8_t, 12>& nonce,
                    const Buffer& aad, const Buffer& plaintext) {
  return reference::openssl_seal(key.data(), nonce.data(), aad, plaintext);
}

std::array<std::uint8_t, 16> openssl_poly1305(const std::array<std::uint8_t, 32>& key, const Buffer& message) {
  return reference::openssl_poly1305(key.data(), message);
}

class FastAead : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here keeps every FastAead body from calling seal or open, which abort in builds
    // without the vector code.
    if (!fast_aead_available()) GTEST_SKIP() << "this CPU has no AVX-512";
  }
  std::mt19937_64 rng{20261215};
  template <std::size_t N>
  std::array<std::uint8_t, N> random_array() {
    std::array<std::uint8_t, N> a;
    for (auto& b : a) b = static_cast<std::uint8_t>(rng());
    return a;
  }
  Buffer random_bytes(std::size_t size) {
    Buffer b(size);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  }
};

// Sizes around every place the cipher changes how it works: the partial
// last block, the first pass of eight or sixteen blocks (block 0 is the
// MAC key), later passes, and a full-sized tunnel packet.
TEST_F(FastAead, SealsAsOpenSslDoesAtEverySizeThatChangesThePath) {
  // The first keystream pass is 8 blocks while 64 + size fits in 512 bytes, leaving 448 text bytes
  // after the MAC-key block; otherwise it is 16 blocks, leaving 960. Later passes cover 512 or
  // 1,024 bytes, hence 1472 and 1984. 511/512/513 straddle 32 whole Poly1305 blocks, where the
  // eight-lane code starts. 63/64/65 straddle the 64-byte XOR step and its masked tail.
  const std::size_t sizes[] = {0,   1,   15,  16,  17,  63,  64,   65,   447,  448,  449,  511,  512, 513,
                               959, 960, 961, 1023, 1024, 1025, 1420, 1472, 1473, 1983, 1984, 1985, 2496, 9000, 65535};
  for (std::size_t size : sizes) {
    for (std::size_t aad_size : {std::size_t{0}, std::size_t{13}, std::size_t{32}}) {
      SCOPED_TRACE("size " + std::to_string(size) + ", aad " + std::to_string(aad_size));
      const auto key = random_array<32>();
      const auto nonce = random_array<12>();
      const Buffer aad = random_bytes(aad_size), plaintext = random_bytes(size);
      const Buffer expected = openssl_seal(key, nonce, aad, plaintext);
      Buffer sealed(size + 16);
      fast_aead_seal(key, nonce, aad, plaintext, sealed.data());
      ASSERT_EQ(sealed, expected);

      Buffer opened(size, 0xee);
      ASSERT_TRUE(fast_aead_open(key, nonce, aad, sealed, opened.data()));
      EXPECT_EQ(opened, plaintext);
    }
  }
}

TEST_F(FastAead, SealsAndOpensInPlace) {
  const auto key = random_array<32>();
  const auto nonce = random_array<12>();
  const Buffer plaintext = random_bytes(1420);
  Buffer buffer = plaintext;
  buffer.resize(1420 + 16);
  // Seal reads only the first 1,420 bytes and writes the ciphertext over them, with the tag in the
  // 16 bytes after.
  fast_aead_seal(key, nonce, {}, std::span(buffer.data(), 1420), buffer.data());
  EXPECT_EQ(buffer, openssl_seal(key, nonce, {}, plaintext));
  ASSERT_TRUE(fast_aead_open(key, nonce, {}, buffer, buffer.data()));
  EXPECT_TRUE(std::equal(plaintext.begin(), plaintext.end(), buffer.begin()));
}

TEST_F(FastAead, AnyChangedByteFailsTheOpenAndWritesNothing) {
  const auto key = random_array<32>();
  const auto nonce = random_array<12>();
  const Buffer aad = random_bytes(32), plaintext = random_bytes(100);
  Buffer sealed(116);
  fast_aead_seal(key, nonce, aad, plaintext, sealed.data());
  struct Case {
    const char* what;
    std::size_t byte;
    bool in_aad;
  };
  // Bytes 0 and 99 are the ends of the 100-byte ciphertext, and 100 and 115 the ends of the tag;
  // the last case flips an AAD bit instead.
  for (const Case& c : {Case{"ciphertext", 0, false}, Case{"ciphertext end", 99, false}, Case{"tag", 100, false},
                        Case{"tag end", 115, false}, Case{"aad", 5, true}}) {
    SCOPED_TRACE(c.what);
    Buffer changed_sealed = sealed, changed_aad = aad;
    (c.in_aad ? changed_aad : changed_sealed)[c.byte] ^= 0x01;
    Buffer out(100, 0xee);
    EXPECT_FALSE(fast_aead_open(key, nonce, changed_aad, changed_sealed, out.data()));
    // Open verifies the tag before it decrypts, so a failed open leaves the 0xee fill untouched.
    EXPECT_EQ(out, Buffer(100, 0xee));
  }
  auto other_nonce = nonce;
  other_nonce[11] ^= 0x80;
  Buffer out(100);
  // The nonce feeds every keystream block, including block 0 that makes the Poly1305 key, so the
  // tag no longer matches.
  EXPECT_FALSE(fast_aead_open(key, other_nonce, aad, sealed, out.data()));
  // Fifteen bytes cannot hold a 16-byte tag, so open returns false before any cipher work.
  EXPECT_FALSE(fast_aead_open(key, nonce, aad, std::span(sealed.data(), 15), out.data()));
}

// Keys and messages that drive the accumulator to the edges of the final
// reduction (h at or just above 2^130 - 5, carries through every limb),
// which random input never reaches.
TEST(Poly1305, MatchesOpenSslAtTheEdgesOfTheReduction) {
  auto block = [](std::uint8_t first, std::uint8_t rest) {
    Buffer b(16, rest);
    b[0] = first;
    return b;
  };
  auto join = [](std::initializer_list<Buffer> parts) {
    Buffer all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // Sets only byte 0 of r, byte 8 (the low byte of r's upper half) and the 16 pad bytes. Clamping
  // keeps byte 0 whole and clears the low two bits of byte 8, so 4, 8 and 12 pass unchanged.
  auto key_of = [](std::uint8_t r0, std::uint8_t r8, std::uint8_t s_fill) {
    std::array<std::uint8_t, 32> key{};
    key[0] = r0;
    key[8] = r8;
    for (std::size_t i = 16; i < 32; ++i) key[i] = s_fill;
    return key;
  };
  std::array<std::uint8_t, 32> all_ones;
  all_ones.fill(0xff);
  struct Case {
    const char* what;
    std::array<std::uint8_t, 32> key;
    Buffer message;
  };
  // Every message here is a whole number of blocks, so the padded MAC equals OpenSSL's plain
  // Poly1305. 37 blocks leave a serial head of 5 before 4 groups of eight, and 33 blocks a head of
  // 1.
  const Case cases[] = {
      {"zero key", key_of(0, 0, 0), Buffer(64, 0)},
      {"r = 2, all ones", key_of(2, 0, 0), block(0xff, 0xff)},
      {"pad carries out of 128 bits", key_of(2, 0, 0xff), block(0x02, 0x00)},
      {"h reaches p", key_of(1, 0, 0), join({block(0xff, 0xff), block(0xf0, 0xff), block(0x11, 0x00)})},
      {"h just below 2^130", key_of(1, 0, 0), join({block(0xff, 0xff), block(0xfb, 0xfe), block(0x01, 0x01)})},
      {"h = 2^130 - 6 after r = 2", key_of(2, 0, 0), block(0xfd, 0xff)},
      {"high limb of r", key_of(1, 4, 0), Buffer(48, 0xff)},
      {"largest clamped r", all_ones, Buffer(160, 0xff)},
      {"empty message", all_ones, Buffer()},
      {"partial block is zero padded", key_of(5, 8, 3), Buffer(16, 0x7f)},
      // Long enough for the eight-lane code where the CPU has it: limbs at
      // their largest, whole groups only, and a head of odd blocks first.
      {"largest clamped r over 64 blocks", all_ones, Buffer(1024, 0xff)},
      {"odd blocks before the groups", all_ones, Buffer(37 * 16, 0xff)},
      {"pad carries after a long run", key_of(2, 0, 0xff), Buffer(33 * 16, 0xff)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::array<std::uint8_t, 16> tag{};
    poly1305_padded(c.key, c.message, tag.data());
    EXPECT_EQ(tag, openssl_poly1305(c.key, c.message));
  }
  std::mt19937_64 rng(99);
  // 1 to 80 blocks cover both sides of the 32-block threshold for the eight-lane code and every
  // head of 0 to 7 odd blocks.
  for (std::size_t blocks = 1; blocks <= 80; ++blocks) {
    SCOPED_TRACE("random, " + std::to_string(blocks) + " blocks");
    std::array<std::uint8_t, 32> key;
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    Buffer message(blocks * 16);
    for (auto& b : message) b = static_cast<std::uint8_t>(rng());
    std::array<std::uint8_t, 16> tag{};
    poly1305_padded(key, message, tag.data());
    EXPECT_EQ(tag, openssl_poly1305(key, message));
  }
  // Padding: 5 bytes are MACed as the 16-byte block they are padded to.
  const auto key = key_of(9, 12, 1);
  std::array<std::uint8_t, 16> short_tag{}, padded_tag{};
  // Five bytes are padded with zeros into the same block as 16 bytes whose last 11 are zero, so
  // the two tags must match.
  poly1305_padded(key, Buffer(5, 0x42), short_tag.data());
  Buffer padded(16, 0);
  std::fill_n(padded.begin(), 5, 0x42);
  poly1305_padded(key, padded, padded_tag.data());
  EXPECT_EQ(short_tag, padded_tag);
}

}  // namespace
}  // namespace quorvel::wireguard
