// The cryptographic primitives of the WireGuard protocol: X25519, BLAKE2s
// (hash, keyed MAC, HMAC and the protocol's HKDF), ChaCha20-Poly1305 with a
// 64-bit counter nonce, XChaCha20-Poly1305 for cookies, random bytes and
// secure zeroing. OpenSSL 3 carries all but XChaCha20 (libsodium).
//
//   Hash h = hash({as_bytes(kConstruction)});
//   auto [c, k] = kdf2(chaining_key, shared_secret);
//   AeadContext send;
//   send.set_key(k, AeadContext::Direction::Seal);
//   send.seal(counter, plaintext, {}, out);    // writes plaintext.size() + 16 bytes
//
// This header includes no OpenSSL header; AeadContext keeps its EVP context
// so the data path allocates nothing per packet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>

extern "C" {
struct evp_cipher_ctx_st;
}

namespace quorvel::wireguard {

using Bytes32 = std::array<std::uint8_t, 32>;
using Hash = Bytes32;
using Mac = std::array<std::uint8_t, 16>;
using ByteSpan = std::span<const std::uint8_t>;

inline ByteSpan as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Overwrites memory so the compiler cannot drop the stores.
void secure_zero(void* data, std::size_t size);
template <typename T, std::size_t N>
void secure_zero(std::array<T, N>& value) {
  secure_zero(value.data(), sizeof(T) * N);
}

// Fills with bytes from the system's secure random generator.
void random_bytes(std::span<std::uint8_t> out);

// X25519 of the base point.
Bytes32 x25519_public_key(const Bytes32& private_key);
// X25519 shared secret; false when the peer key yields the all-zero secret
// (a low-order point) or the operation fails.
bool x25519(Bytes32& shared, const Bytes32& private_key, const Bytes32& public_key);

// BLAKE2s-256 of the concatenation of the parts.
Hash hash(std::initializer_list<ByteSpan> parts);
// Keyed BLAKE2s with a 16-byte output (key up to 32 bytes).
Mac mac(ByteSpan key, std::initializer_list<ByteSpan> parts);
// HMAC over BLAKE2s-256.
Hash hmac(ByteSpan key, std::initializer_list<ByteSpan> parts);

// The protocol's HKDF: T0 = HMAC(key, input), T1 = HMAC(T0, 0x1),
// Ti = HMAC(T0, Ti-1 || i).
Bytes32 kdf1(const Bytes32& key, ByteSpan input);
std::pair<Bytes32, Bytes32> kdf2(const Bytes32& key, ByteSpan input);
std::array<Bytes32, 3> kdf3(const Bytes32& key, ByteSpan input);

// ChaCha20-Poly1305 under one key, nonce = 32 zero bits || counter (LE).
// On CPUs with AVX-512 it holds the key and runs the cipher of
// chacha20_poly1305.h; elsewhere an OpenSSL cipher context. Not copyable.
class AeadContext {
 public:
  enum class Direction { Seal, Open };
  AeadContext() = default;
  ~AeadContext();
  AeadContext(const AeadContext&) = delete;
  AeadContext& operator=(const AeadContext&) = delete;

  bool set_key(const Bytes32& key, Direction direction);
  void clear();
  bool has_key() const { return has_own_key_ || ctx_ != nullptr; }

  // Writes plaintext.size() + 16 bytes to out. `out` may equal
  // plaintext.data() (in place) but must not otherwise overlap it.
  bool seal(std::uint64_t counter, ByteSpan plaintext, ByteSpan aad, std::uint8_t* out);
  // Reads ciphertext || tag; writes ciphertext.size() - 16 bytes to out.
  // Same overlap rule. False when the tag does not verify.
  bool open(std::uint64_t counter, ByteSpan ciphertext_and_tag, ByteSpan aad, std::uint8_t* out);

  // The same with a full 96-bit nonce.
  using Nonce = std::span<const std::uint8_t, 12>;
  bool seal(Nonce nonce, ByteSpan plaintext, ByteSpan aad, std::uint8_t* out);
  bool open(Nonce nonce, ByteSpan ciphertext_and_tag, ByteSpan aad, std::uint8_t* out);

 private:
  evp_cipher_ctx_st* ctx_ = nullptr;
  bool has_own_key_ = false;
  std::uint8_t key_[32] = {};
};

// One-shot ChaCha20-Poly1305 for handshake fields.
bool aead_seal(const Bytes32& key, std::uint64_t counter, ByteSpan plaintext, ByteSpan aad,
               std::uint8_t* out);
bool aead_open(const Bytes32& key, std::uint64_t counter, ByteSpan ciphertext_and_tag, ByteSpan aad,
               std::uint8_t* out);

// XChaCha20-Poly1305 with a 24-byte nonce (cookie replies).
bool xaead_seal(const Bytes32& key, std::span<const std::uint8_t, 24> nonce, ByteSpan plaintext,
                ByteSpan aad, std::uint8_t* out);
bool xaead_open(const Bytes32& key, std::span<const std::uint8_t, 24> nonce,
                ByteSpan ciphertext_and_tag, ByteSpan aad, std::uint8_t* out);

}  // namespace quorvel::wireguard
