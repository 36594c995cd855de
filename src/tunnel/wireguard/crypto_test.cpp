/*
 * Known-answer tests for the primitives in crypto.h: X25519 scalar multiplication and key
 * agreement, BLAKE2s hashing, keyed MAC and HMAC, the KDF chain, and ChaCha20-Poly1305 and
 * XChaCha20-Poly1305 sealing and opening. Each test decodes fixed hex inputs with unhex or
 * unhex_array, runs the primitive, and compares the hex of the result against a fixed expected
 * string. The AEAD tests also flip single bits and check that opening then fails. They also check
 * that one AeadContext can seal and open many packets in place.
 */
#include "tunnel/wireguard/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel/wireguard/constants.h"

namespace quorvel::wireguard {
namespace {

// Reads two hex digits at a time with base-16 stoi, so an odd trailing digit is dropped and a
// non-hex pair throws. For example, "0a1" gives {0x0a}.
std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// A length mismatch is a non-fatal EXPECT failure. Only min(N, size) bytes are copied, so a short
// input leaves the tail of the array zero.
template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view hex) {
  auto v = unhex(hex);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(v.size(), N);
  std::copy_n(v.begin(), std::min(N, v.size()), out.begin());
  return out;
}

// Writes lowercase hex, high nibble first. For example, the byte 0xa5 becomes "a5" from digits[10]
// and digits[5].
template <typename C>
std::string hex(const C& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The cast wraps modulo 256. first 0x80 with count 32 gives 0x80 through 0x9f.
std::vector<std::uint8_t> range_bytes(std::uint8_t first, std::size_t count) {
  std::vector<std::uint8_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// One plaintext shared by the ChaCha20-Poly1305 and XChaCha20-Poly1305 vectors.
const char kSunscreen[] =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
    "be it.";

// x25519 returns true and writes the fixed expected product of this scalar and point.
TEST(X25519, Rfc7748ScalarMultiplication) {
  Bytes32 shared;
  ASSERT_TRUE(x25519(shared, unhex_array<32>("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                     unhex_array<32>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")));
  EXPECT_EQ(hex(shared), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

// Both parties derive their public keys from the private scalars. Each side then combines its own
// scalar with the other's public key, and both must reach the same secret.
TEST(X25519, Rfc7748DiffieHellman) {
  auto alice = unhex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob = unhex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hex(x25519_public_key(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(x25519_public_key(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Bytes32 a, b;
  ASSERT_TRUE(x25519(a, alice, x25519_public_key(bob)));
  ASSERT_TRUE(x25519(b, bob, x25519_public_key(alice)));
  EXPECT_EQ(hex(a), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(a, b);
}

// x25519 must return false, not a usable secret, for both low-order inputs.
TEST(X25519, LowOrderPointIsRejected) {
  // The all-zero point and the point of order 8 give the all-zero secret.
  auto priv = unhex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes32 shared;
  EXPECT_FALSE(x25519(shared, priv, Bytes32{}));
  EXPECT_FALSE(x25519(shared, priv, unhex_array<32>("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")));
}

TEST(Blake2s, Rfc7693Abc) {
  EXPECT_EQ(hex(hash({as_bytes("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Parts are hashed as their concatenation.
  EXPECT_EQ(hash({as_bytes("a"), as_bytes(""), as_bytes("bc")}), hash({as_bytes("abc")}));
}

// mac yields 16 bytes (32 hex digits) and hmac yields 32, both keyed with bytes 0 through 31.
TEST(Blake2s, KeyedMacAndHmac) {
  auto key = range_bytes(0, 32);
  // Reference values from Python's hashlib/hmac.
  EXPECT_EQ(hex(mac(key, {as_bytes("abc")})), "61ba5f165c194692e09d12520cc4c74a");
  EXPECT_EQ(hex(hmac(key, {as_bytes("abc")})), "82623be5bc0a391b24dce53e67d028eff92d586de0485ac37822e597d049c74f");
}

// The expected values show that kdf2 and kdf3 start with kdf1's output: the Nth output of each is
// the same value t1, t2, t3 for the same key and input.
TEST(Kdf, ChainOfHmacs) {
  Bytes32 key;
  auto k = range_bytes(0, 32);
  std::copy(k.begin(), k.end(), key.begin());
  const char* t1 = "87b7f70b24183c6db5dc4f6d9f4c47cdb203321aa2a0bef714896adb3107a040";
  const char* t2 = "538a02e1eb2e31b7e4d4b82476d1fe2acf50085d3fb584537279195f5d1f5824";
  const char* t3 = "9ad858025593be88de0f9442a589cfe84a88dc19e4753d93684d1c5efc4837f9";
  EXPECT_EQ(hex(kdf1(key, as_bytes("input"))), t1);
  auto [a, b] = kdf2(key, as_bytes("input"));
  EXPECT_EQ(hex(a), t1);
  EXPECT_EQ(hex(b), t2);
  auto three = kdf3(key, as_bytes("input"));
  EXPECT_EQ(hex(three[0]), t1);
  EXPECT_EQ(hex(three[1]), t2);
  EXPECT_EQ(hex(three[2]), t3);
}

// These are the same two values that initial_state in handshake.cpp computes once and starts every
// handshake from.
TEST(Kdf, HandshakeInitialChainingKeyAndHash) {
  Hash c = hash({as_bytes(kConstruction)});
  EXPECT_EQ(hex(c), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(hex(hash({c, as_bytes(kIdentifier)})), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

// The output is the ciphertext, the same length as the plaintext, followed by a 16-byte tag, so
// sealed is plain.size() + 16 bytes long.
TEST(ChaCha20Poly1305, Rfc8439AeadVector) {
  Bytes32 key;
  auto k = range_bytes(0x80, 32);
  std::copy(k.begin(), k.end(), key.begin());
  auto nonce = unhex_array<12>("070000004041424344454647");
  auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
  std::string text = kSunscreen;
  ByteSpan plain = as_bytes(text);
  const std::string expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
      "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586"
      "cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";

  AeadContext seal;
  ASSERT_TRUE(seal.set_key(key, AeadContext::Direction::Seal));
  std::vector<std::uint8_t> sealed(plain.size() + 16);
  ASSERT_TRUE(seal.seal(AeadContext::Nonce(nonce), plain, aad, sealed.data()));
  EXPECT_EQ(hex(sealed), expected);

  AeadContext open;
  ASSERT_TRUE(open.set_key(key, AeadContext::Direction::Open));
  std::vector<std::uint8_t> opened(plain.size());
  ASSERT_TRUE(open.open(AeadContext::Nonce(nonce), sealed, aad, opened.data()));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), text);

  // Any flipped bit of ciphertext, tag or aad fails the check.
  for (std::size_t at : {std::size_t{0}, plain.size() - 1, plain.size(), sealed.size() - 1}) {
    // The four positions flipped are: the first and last ciphertext bytes, the first tag byte
    // (plain.size()), and the last tag byte.
    auto bad = sealed;
    bad[at] ^= 0x01;
    EXPECT_FALSE(open.open(AeadContext::Nonce(nonce), bad, aad, opened.data())) << at;
  }
  auto bad_aad = aad;
  bad_aad[0] ^= 1;
  EXPECT_FALSE(open.open(AeadContext::Nonce(nonce), sealed, bad_aad, opened.data()));
  // The context is still good after failures.
  EXPECT_TRUE(open.open(AeadContext::Nonce(nonce), sealed, aad, opened.data()));
}

TEST(ChaCha20Poly1305, CounterNonceReuseOfContextAndInPlace) {
  Bytes32 key{};
  key[0] = 7;
  AeadContext seal, open;
  ASSERT_TRUE(seal.set_key(key, AeadContext::Direction::Seal));
  ASSERT_TRUE(open.set_key(key, AeadContext::Direction::Open));
  // Counter n is the nonce 00000000 || n little-endian.
  auto plain = range_bytes(1, 64);
  // 80 bytes is the 64-byte plaintext plus the 16-byte tag.
  std::vector<std::uint8_t> a(80), b(80);
  ASSERT_TRUE(seal.seal(0x0102030405060708ull, plain, {}, a.data()));
  // The counter 0x0102030405060708 laid out little-endian after four zero bytes gives 00000000
  // 0807060504030201, so both seals must match byte for byte.
  auto nonce = unhex_array<12>("000000000807060504030201");
  ASSERT_TRUE(seal.seal(AeadContext::Nonce(nonce), plain, {}, b.data()));
  EXPECT_EQ(a, b);
  // Many packets through one context, sealed and opened in place.
  for (std::uint64_t counter = 0; counter < 50; ++counter) {
    std::vector<std::uint8_t> buf(plain.size() + 16);
    std::copy(plain.begin(), plain.end(), buf.begin());
    // Input and output share one address. Seal reads the first 64 bytes and writes 64 bytes of
    // ciphertext plus a tag into the 80-byte buffer.
    ASSERT_TRUE(seal.seal(counter, ByteSpan(buf.data(), plain.size()), {}, buf.data()));
    // Open takes all 80 bytes, tag included, and writes the 64 plaintext bytes back over the start
    // of the same buffer.
    ASSERT_TRUE(open.open(counter, buf, {}, buf.data()));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));
  }
  // Wrong counter fails; empty plaintext (a keepalive) is just a tag.
  ASSERT_TRUE(seal.seal(5, {}, {}, a.data()));
  // There is no plaintext to write, but a one-byte array gives the output pointer something to
  // point at.
  std::uint8_t none[1];
  EXPECT_TRUE(open.open(5, ByteSpan(a.data(), 16), {}, none));
  EXPECT_FALSE(open.open(6, ByteSpan(a.data(), 16), {}, none));
}

// This variant uses a 24-byte nonce through xaead_seal and xaead_open, which take the key directly
// and need no AeadContext.
TEST(XChaCha20Poly1305, DraftVector) {
  Bytes32 key;
  auto k = range_bytes(0x80, 32);
  std::copy(k.begin(), k.end(), key.begin());
  auto nonce = unhex_array<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
  std::string text = kSunscreen;
  std::vector<std::uint8_t> sealed(text.size() + 16);
  ASSERT_TRUE(xaead_seal(key, nonce, as_bytes(text), aad, sealed.data()));
  EXPECT_EQ(hex(sealed),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c"
            "54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da97688"
            "12f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");
  std::vector<std::uint8_t> opened(text.size());
  EXPECT_TRUE(xaead_open(key, nonce, sealed, aad, opened.data()));
  // Flipping the top bit of ciphertext byte 3 must make the tag check fail.
  sealed[3] ^= 0x80;
  EXPECT_FALSE(xaead_open(key, nonce, sealed, aad, opened.data()));
}

}  // namespace
}  // namespace quorvel::wireguard
