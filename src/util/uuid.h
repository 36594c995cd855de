// Uuid: a 128-bit identifier with the text forms the program reads and writes.
//
//   auto id = Uuid::parse("{0B9A5E0C-3F1D-4C2A-9E7B-1D2C3B4A5F60}");
//   if (id) std::cout << id->to_string();  // "0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60"
//
// `parse` accepts the hyphenated form (8-4-4-4-12 hex digits), the plain form
// of 32 hex digits, the hyphenated form in braces and with the prefix
// "urn:uuid:", in either letter case. `to_string` always writes the
// lower-case hyphenated form.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  std::string to_string() const;
  static std::optional<Uuid> parse(std::string_view text);

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace quorvel
