// Small text helpers of the engine: UTF-8 decoding, Unicode white space,
// ASCII and Unicode lower-casing. Internal to the engine.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace filter_engine::text {

// Decodes the code point at `pos`; `len` receives its byte length (at least
// 1). An invalid or truncated sequence decodes as U+FFFD with length 1.
char32_t decode_utf8(std::string_view s, std::size_t pos, std::size_t& len);
void append_utf8(std::string& out, char32_t c);

bool is_unicode_space(char32_t c);
// Alphabetic or Numeric code point at or above U+00AA.
bool in_alnum_table(char32_t c);
bool is_ascii(std::string_view s);

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
std::string ascii_lowercase(std::string_view s);
// Full Unicode lower-casing (ASCII fast path).
std::string unicode_lowercase(std::string_view s);

inline bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
inline bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Replaces every occurrence of `from` (not empty) in `text` with `to`.
void replace_all(std::string& text, std::string_view from, std::string_view to);

}  // namespace filter_engine::text
