// OpenSSL's ChaCha20-Poly1305 and Poly1305, one call each, as the reference
// the tests and the fuzzer hold our own cipher to. Aborts if OpenSSL fails:
// without the reference nothing can be compared.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace quorvel::wireguard::reference {

using Bytes = std::vector<std::uint8_t>;

// ciphertext || tag of `text` under a 32-byte key and a 12-byte nonce.
inline Bytes openssl_seal(const std::uint8_t* key, const std::uint8_t* nonce, const Bytes& aad, const Bytes& text) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(text.size() + 16);
  int len = 0, total = 0;
  bool good = cipher != nullptr && ctx != nullptr && EVP_EncryptInit_ex2(ctx, cipher, key, nonce, nullptr) == 1;
  if (good && !aad.empty()) good = EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  if (good && !text.empty()) {
    good = EVP_EncryptUpdate(ctx, out.data(), &len, text.data(), static_cast<int>(text.size())) == 1;
    total = len;
  }
  good = good && EVP_EncryptFinal_ex(ctx, out.data() + total, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + text.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  if (!good) std::abort();
  return out;
}

// The Poly1305 tag of `message` under a 32-byte one-time key.
inline std::array<std::uint8_t, 16> openssl_poly1305(const std::uint8_t* key, const Bytes& message) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  std::array<std::uint8_t, 16> tag{};
  std::size_t written = 0;
  const bool good = ctx != nullptr && EVP_MAC_init(ctx, key, 32, nullptr) == 1 &&
                    EVP_MAC_update(ctx, message.data(), message.size()) == 1 &&
                    EVP_MAC_final(ctx, tag.data(), &written, tag.size()) == 1 && written == tag.size();
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!good) std::abort();
  return tag;
}

}  // namespace quorvel::wireguard::reference
