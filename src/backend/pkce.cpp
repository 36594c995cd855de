/*
 * Supplies the PKCE pieces: OpenSSL random bytes, a rejection-sampled code verifier, the SHA-256
 * base64url challenge and form encoding of single values. The verifier draws through an injected
 * RandomBytes, so a test can script every byte.
 */
#include "backend/pkce.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "util/base64.h"

namespace quorvel::backend {

void secure_random_bytes(std::span<std::uint8_t> out) {
  // The void signature has no error channel, so aborting is the only way to keep a partly filled
  // buffer from becoming a secret.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    // Without a working CSPRNG no secret may be made; this never happens on a
    // system with a kernel random source.
    std::abort();
  }
}

std::string generate_code_verifier(const RandomBytes& random, std::size_t length) {
  constexpr unsigned kAlphabetSize = kVerifierAlphabet.size();  // 66
  constexpr unsigned kLimit = 256 / kAlphabetSize * kAlphabetSize;  // 198: a whole number of rounds
  std::string out;
  out.reserve(length);
  std::array<std::uint8_t, 64> buffer{};
  // Refills 64 bytes per round until `length` characters are kept, and stops mid-buffer once
  // enough are kept. A length of 0 returns empty without calling `random`. For example, byte 131
  // gives 131 % 66 = 65, which is '~', while byte 198 is skipped.
  while (out.size() < length) {
    random(buffer);
    for (std::uint8_t b : buffer) {
      if (b >= kLimit) continue;
      out.push_back(kVerifierAlphabet[b % kAlphabetSize]);
      if (out.size() == length) break;
    }
  }
  return out;
}

std::string code_challenge_s256(std::string_view verifier) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url_encode_nopad(digest);
}

std::string form_urlencode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high nibble comes first, so the UTF-8 byte 0xC3 becomes "%C3".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace quorvel::backend
