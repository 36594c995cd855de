// Small helpers of the cosmetic tables: the class or id key of a selector,
// and the two-hex-digit suffix that carries a scriptlet's permission byte.
//
//   selector_key(".ad > img")   // ".ad"
//   selector_key("#\\31 23")    // "#123" (CSS escape decoded)
//   append_hex_byte("x", 0xff)  // "xff";  split_hex_byte("xff") -> {0xff, "x"}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace filter_engine {

// The leading "#id" or ".class" of a selector, with CSS escapes decoded;
// nothing when the selector does not start with one or an escape is invalid.
std::optional<std::string> selector_key(std::string_view selector);

std::string append_hex_byte(std::string_view text, std::uint8_t byte);
// {byte, text without the digits}; {0, ""} when the text does not end with
// two lowercase hexadecimal digits.
std::pair<std::uint8_t, std::string_view> split_hex_byte(std::string_view text);

}  // namespace filter_engine
