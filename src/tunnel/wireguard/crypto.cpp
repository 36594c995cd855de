/*
 * Implements the WireGuard primitives on OpenSSL 3 EVP objects, with libsodium for
 * XChaCha20-Poly1305. Algorithm handles are fetched once into function-local statics. A missing
 * algorithm or failed setup aborts the process, while a failed tag check or a bad peer key returns
 * false. AeadContext either holds the raw key for the fast cipher or an EVP context that is keyed
 * once and only re-nonced per packet. The KDF chains HMAC outputs and cleanses the intermediates.
 */
#include "tunnel/wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "tunnel/wireguard/chacha20_poly1305.h"

namespace quorvel::wireguard {
namespace {

// Fetched once; OpenSSL keeps the algorithms alive for the process.
const EVP_MD* blake2s_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}
EVP_MAC* blake2s_mac() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  return m;
}
EVP_MAC* hmac_alg() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return m;
}
const EVP_CIPHER* chacha_cipher() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c;
}

void ensure_sodium() {
  // The static runs sodium_init only once, before the first XChaCha20 call; its result is not used
  // further.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

// A missing algorithm is a broken installation, not a runtime condition.
[[noreturn]] void crypto_unavailable() { std::abort(); }

// Four zero bytes, then the counter little-endian: counter 0x0102 gives 00 00 00 00 02 01 00 00 00
// 00 00 00.
void make_nonce(std::uint8_t nonce[12], std::uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

EVP_PKEY* raw_private(const Bytes32& key) {
  return EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.data(), key.size());
}

// Shared by mac and hmac: params pick the output size or the digest, and any output length other
// than out_size aborts. The result always lands in a 32-byte buffer.
Hash mac_with(EVP_MAC* alg, const OSSL_PARAM* params, ByteSpan key, std::initializer_list<ByteSpan> parts,
              std::size_t out_size) {
  if (alg == nullptr) crypto_unavailable();
  Hash out{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(alg);
  if (ctx == nullptr || EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) crypto_unavailable();
  for (ByteSpan part : parts) {
    // Empty parts are skipped, so a span with a null pointer never reaches EVP_MAC_update.
    if (!part.empty()) EVP_MAC_update(ctx, part.data(), part.size());
  }
  std::size_t written = 0;
  if (EVP_MAC_final(ctx, out.data(), &written, out.size()) != 1 || written != out_size) crypto_unavailable();
  EVP_MAC_CTX_free(ctx);
  return out;
}

}  // namespace

void secure_zero(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

void random_bytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) crypto_unavailable();
}

Bytes32 x25519_public_key(const Bytes32& private_key) {
  Bytes32 pub{};
  EVP_PKEY* key = raw_private(private_key);
  std::size_t len = pub.size();
  if (key == nullptr || EVP_PKEY_get_raw_public_key(key, pub.data(), &len) != 1) crypto_unavailable();
  EVP_PKEY_free(key);
  return pub;
}

bool x25519(Bytes32& shared, const Bytes32& private_key, const Bytes32& public_key) {
  EVP_PKEY* own = raw_private(private_key);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), public_key.size());
  EVP_PKEY_CTX* ctx = own ? EVP_PKEY_CTX_new(own, nullptr) : nullptr;
  std::size_t len = shared.size();
  bool good = ctx != nullptr && peer != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
              EVP_PKEY_derive_set_peer_ex(ctx, peer, 0) == 1 && EVP_PKEY_derive(ctx, shared.data(), &len) == 1 &&
              len == shared.size();
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(own);
  static const Bytes32 zero{};
  // An all-zero secret, which a low-order peer key produces, is rejected with a constant-time
  // compare.
  if (good && CRYPTO_memcmp(shared.data(), zero.data(), zero.size()) == 0) good = false;
  // Whenever false is returned, shared is zeroed, so no partial secret is left to the caller.
  if (!good) secure_zero(shared);
  return good;
}

Hash hash(std::initializer_list<ByteSpan> parts) {
  const EVP_MD* md = blake2s_md();
  if (md == nullptr) crypto_unavailable();
  Hash out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1) crypto_unavailable();
  for (ByteSpan part : parts) {
    if (!part.empty()) EVP_DigestUpdate(ctx, part.data(), part.size());
  }
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

Mac mac(ByteSpan key, std::initializer_list<ByteSpan> parts) {
  // BLAKE2s takes the output length as a parameter, so a 16-byte MAC is not the first half of a
  // 32-byte one.
  std::size_t size = 16;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  Hash full = mac_with(blake2s_mac(), params, key, parts, size);
  Mac out{};
  // Only the first 16 bytes of the 32-byte buffer hold the MAC.
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

Hash hmac(ByteSpan key, std::initializer_list<ByteSpan> parts) {
  // OSSL_PARAM_construct_utf8_string takes a mutable char pointer; a size of 0 makes it measure
  // the string itself.
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  return mac_with(hmac_alg(), params, key, parts, 32);
}

namespace {
// Up to three outputs of the protocol's HKDF.
void kdf(const Bytes32& key, ByteSpan input, Bytes32* outputs, int count) {
  // For count 2: T0 = HMAC(key, input), output 0 = HMAC(T0, 0x01), output 1 = HMAC(T0, output 0 ||
  // 0x02). count must be from 1 to 3, with that many slots in outputs.
  Hash t0 = hmac(key, {input});
  const std::uint8_t one = 1;
  Hash prev = hmac(t0, {ByteSpan(&one, 1)});
  outputs[0] = prev;
  for (int i = 1; i < count; ++i) {
    const std::uint8_t n = static_cast<std::uint8_t>(i + 1);
    prev = hmac(t0, {prev, ByteSpan(&n, 1)});
    outputs[i] = prev;
  }
  secure_zero(t0);
  secure_zero(prev);
}
}  // namespace

// The outputs are built in the returned object itself, so no copy of a
// derived key is left behind in this frame.
Bytes32 kdf1(const Bytes32& key, ByteSpan input) {
  Bytes32 out;
  kdf(key, input, &out, 1);
  return out;
}

std::pair<Bytes32, Bytes32> kdf2(const Bytes32& key, ByteSpan input) {
  // kdf writes contiguous outputs, so the pair is filled from an array that is then cleansed.
  std::array<Bytes32, 2> both;
  kdf(key, input, both.data(), 2);
  std::pair<Bytes32, Bytes32> out{both[0], both[1]};
  secure_zero(both[0]);
  secure_zero(both[1]);
  return out;
}

std::array<Bytes32, 3> kdf3(const Bytes32& key, ByteSpan input) {
  std::array<Bytes32, 3> out;
  kdf(key, input, out.data(), 3);
  return out;
}

AeadContext::~AeadContext() { clear(); }

// clear can run repeatedly: ctx_ is reset to null, and EVP_CIPHER_CTX_free does nothing on null.
void AeadContext::clear() {
  // EVP_CIPHER_CTX_free cleanses the key schedule.
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = nullptr;
  if (has_own_key_) secure_zero(key_, sizeof(key_));
  has_own_key_ = false;
}

// Any previous key is dropped first. On the fast path the direction is ignored, because the raw
// key serves both seal and open.
bool AeadContext::set_key(const Bytes32& key, Direction direction) {
  clear();
  if (fast_aead_available()) {
    std::memcpy(key_, key.data(), sizeof(key_));
    has_own_key_ = true;
    return true;
  }
  const EVP_CIPHER* cipher = chacha_cipher();
  if (cipher == nullptr) crypto_unavailable();
  ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_ == nullptr) return false;
  std::uint8_t nonce[12] = {};
  // Keyed once with a placeholder zero nonce; each seal or open then replaces only the nonce.
  if (EVP_CipherInit_ex2(ctx_, cipher, key.data(), nonce, direction == Direction::Seal ? 1 : 0, nullptr) != 1) {
    clear();
    return false;
  }
  return true;
}

bool AeadContext::seal(std::uint64_t counter, ByteSpan plaintext, ByteSpan aad, std::uint8_t* out) {
  std::uint8_t nonce[12];
  make_nonce(nonce, counter);
  return seal(Nonce(nonce, 12), plaintext, aad, out);
}

bool AeadContext::open(std::uint64_t counter, ByteSpan ciphertext_and_tag, ByteSpan aad, std::uint8_t* out) {
  std::uint8_t nonce[12];
  make_nonce(nonce, counter);
  return open(Nonce(nonce, 12), ciphertext_and_tag, aad, out);
}

bool AeadContext::seal(Nonce nonce, ByteSpan plaintext, ByteSpan aad, std::uint8_t* out) {
  if (has_own_key_) {
    fast_aead_seal(key_, nonce, aad, plaintext, out);
    return true;
  }
  if (ctx_ == nullptr) return false;
  int len = 0;
  // A null cipher and key with -1 keep the key and direction and set just the nonce.
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), -1, nullptr) != 1) return false;
  if (!aad.empty() && EVP_CipherUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  int total = 0;
  if (!plaintext.empty()) {
    if (EVP_CipherUpdate(ctx_, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) return false;
    total = len;
  }
  // Final completes the Poly1305 computation that the tag is then read from.
  if (EVP_CipherFinal_ex(ctx_, out + total, &len) != 1) return false;
  // The tag follows the ciphertext: a 100-byte plaintext fills out[0..100) and the tag
  // out[100..116).
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, out + plaintext.size()) == 1;
}

bool AeadContext::open(Nonce nonce, ByteSpan ciphertext_and_tag, ByteSpan aad, std::uint8_t* out) {
  if (has_own_key_) {
    return fast_aead_open(key_, nonce, aad, ciphertext_and_tag, out);
  }
  if (ctx_ == nullptr || ciphertext_and_tag.size() < 16) return false;
  const std::size_t body = ciphertext_and_tag.size() - 16;
  std::uint8_t tag[16];
  std::memcpy(tag, ciphertext_and_tag.data() + body, 16);  // before an in-place write can reach it
  int len = 0;
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), -1, nullptr) != 1) return false;
  if (!aad.empty() && EVP_CipherUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  int total = 0;
  // An empty body, as in a 16-byte keepalive, skips the update and only verifies the tag.
  if (body > 0) {
    if (EVP_CipherUpdate(ctx_, out, &len, ciphertext_and_tag.data(), static_cast<int>(body)) != 1) return false;
    total = len;
  }
  // The expected tag must be set before Final, which fails when it does not match.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1) return false;
  return EVP_CipherFinal_ex(ctx_, out + total, &len) == 1;
}

bool aead_seal(const Bytes32& key, std::uint64_t counter, ByteSpan plaintext, ByteSpan aad, std::uint8_t* out) {
  // A fresh context per call; its destructor frees it and cleanses any held key on return.
  AeadContext ctx;
  return ctx.set_key(key, AeadContext::Direction::Seal) && ctx.seal(counter, plaintext, aad, out);
}

bool aead_open(const Bytes32& key, std::uint64_t counter, ByteSpan ciphertext_and_tag, ByteSpan aad,
               std::uint8_t* out) {
  AeadContext ctx;
  return ctx.set_key(key, AeadContext::Direction::Open) && ctx.open(counter, ciphertext_and_tag, aad, out);
}

bool xaead_seal(const Bytes32& key, std::span<const std::uint8_t, 24> nonce, ByteSpan plaintext, ByteSpan aad,
                std::uint8_t* out) {
  ensure_sodium();
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out, &len, plaintext.data(), plaintext.size(), aad.data(),
                                                    aad.size(), nullptr, nonce.data(), key.data()) == 0;
}

bool xaead_open(const Bytes32& key, std::span<const std::uint8_t, 24> nonce, ByteSpan ciphertext_and_tag,
                ByteSpan aad, std::uint8_t* out) {
  // Input shorter than a tag is rejected before libsodium is called.
  if (ciphertext_and_tag.size() < 16) return false;
  ensure_sodium();
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &len, nullptr, ciphertext_and_tag.data(),
                                                    ciphertext_and_tag.size(), aad.data(), aad.size(), nonce.data(),
                                                    key.data()) == 0;
}

}  // namespace quorvel::wireguard
