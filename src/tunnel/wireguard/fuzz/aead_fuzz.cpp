// libFuzzer target: our ChaCha20-Poly1305 against OpenSSL's on the same key,
// nonce, AAD and text, and our Poly1305 against OpenSSL's on whole blocks;
// any difference, a sealed message that does not open, or a changed one that
// does, aborts. Does nothing on a CPU without AVX-512.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tunnel/wireguard/chacha20_poly1305.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes openssl_seal(const std::uint8_t* key, const std::uint8_t* nonce, const Bytes& aad, const Bytes& text) {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  Bytes out(text.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, total = 0;
  EVP_EncryptInit_ex2(ctx, cipher, key, nonce, nullptr);
  if (!aad.empty()) EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  if (!text.empty()) {
    EVP_EncryptUpdate(ctx, out.data(), &len, text.data(), static_cast<int>(text.size()));
    total = len;
  }
  EVP_EncryptFinal_ex(ctx, out.data() + total, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + text.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

void openssl_poly1305(const std::uint8_t* key, const Bytes& message, std::uint8_t* tag) {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  std::size_t written = 0;
  EVP_MAC_init(ctx, key, 32, nullptr);
  EVP_MAC_update(ctx, message.data(), message.size());
  EVP_MAC_final(ctx, tag, &written, 16);
  EVP_MAC_CTX_free(ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::wireguard;
  if (!fast_aead_available() || size < 45) return 0;
  std::uint8_t key[32], nonce[12];
  std::memcpy(key, data, 32);
  std::memcpy(nonce, data + 32, 12);
  const std::size_t aad_size = std::min<std::size_t>(data[44] % 64, size - 45);
  const Bytes aad(data + 45, data + 45 + aad_size);
  const Bytes text(data + 45 + aad_size, data + size);

  const Bytes expected = openssl_seal(key, nonce, aad, text);
  Bytes sealed(text.size() + 16);
  fast_aead_seal(key, nonce, aad, text, sealed.data());
  if (sealed != expected) std::abort();
  Bytes opened(text.size());
  if (!fast_aead_open(key, nonce, aad, sealed, opened.data()) || opened != text) std::abort();
  sealed[data[44] % sealed.size()] ^= 0x80;
  if (fast_aead_open(key, nonce, aad, sealed, opened.data())) std::abort();

  Bytes whole(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(text.size() / 16 * 16));
  std::uint8_t ours[16], theirs[16];
  poly1305_padded(key, whole, ours);
  openssl_poly1305(key, whole, theirs);
  if (std::memcmp(ours, theirs, 16) != 0) std::abort();
  return 0;
}
