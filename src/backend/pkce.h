// PKCE (RFC 7636) values for the OAuth sign-in: a code verifier drawn from a
// cryptographically secure generator and its S256 challenge.
//
//   std::string verifier = generate_code_verifier(secure_random_bytes, 64);
//   std::string challenge = code_challenge_s256(verifier);  // 43 characters
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::backend {

// The 66 characters a verifier is made of.
inline constexpr std::string_view kVerifierAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

// Fills the span with random bytes.
using RandomBytes = std::function<void(std::span<std::uint8_t>)>;

// The process's CSPRNG (OpenSSL's, seeded from the operating system).
void secure_random_bytes(std::span<std::uint8_t> out);

// `length` characters, each drawn uniformly from kVerifierAlphabet (bytes of
// 198 and above are drawn again, so no character is favoured).
std::string generate_code_verifier(const RandomBytes& random, std::size_t length);

// base64url without padding of SHA-256(verifier).
std::string code_challenge_s256(std::string_view verifier);

// application/x-www-form-urlencoded form of one value: a blank as "+", every
// byte other than ASCII letters, digits, "*", "-", "." and "_" as %XX.
std::string form_urlencode(std::string_view value);

}  // namespace quorvel::backend
