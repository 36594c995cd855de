/*
 * Converts a Uuid's 16 bytes to and from text. to_string writes lowercase hex in 8-4-4-4-12
 * groups. parse accepts 32 bare digits, the hyphenated form, that form inside braces, or that form
 * after "urn:uuid:", and hands the digits to parse_digits.
 */
#include "util/uuid.h"

namespace quorvel {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits, with hyphens required exactly at the 8-4-4-4-12
// positions when `hyphenated`.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  // The exact length check keeps the digit count at 32, so bytes[digit / 2] stays within bytes 0
  // to 15.
  if (text.size() != (hyphenated ? 36u : 32u)) return std::nullopt;
  Uuid id;
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Hyphens at 8, 13, 18 and 23 of the 36 characters fall after bytes 4, 6, 8 and 10, where
    // to_string puts them.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    // An even digit sets a byte's high nibble and the next one ORs in the low nibble: "a1" gives
    // 0xa0, then 0xa1. Letters are accepted in either case.
    if (digit % 2 == 0) {
      id.bytes[digit / 2] = static_cast<std::uint8_t>(v << 4);
    } else {
      id.bytes[digit / 2] |= static_cast<std::uint8_t>(v);
    }
    ++digit;
  }
  return id;
}

}  // namespace

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 32) return parse_digits(text, false);
  if (text.size() == 36) return parse_digits(text, true);
  // The 36 characters between the braces are parsed as the hyphenated form.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return parse_digits(text.substr(1, 36), true);
  }
  if (text.size() == kUrn.size() + 36 && text.substr(0, kUrn.size()) == kUrn) {
    return parse_digits(text.substr(kUrn.size()), true);
  }
  return std::nullopt;
}

}  // namespace quorvel
