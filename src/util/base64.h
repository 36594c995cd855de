// Base64 in the standard alphabet with "=" padding (WireGuard keys) and in
// the URL-safe alphabet without padding (PKCE verifiers and challenges).
//
//   std::string text = base64_encode(key);             // 44 characters for 32 bytes
//   auto bytes = base64_decode(text);                   // nullopt unless canonical
//   std::string challenge = base64url_encode_nopad(digest);
//
// Decoding is strict: only the standard alphabet, a length that is a multiple
// of four, padding only at the end, no white space and no stray bits in the
// last symbol, so every byte string has exactly one accepted text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
std::string base64url_encode_nopad(std::span<const std::uint8_t> bytes);

}  // namespace quorvel
