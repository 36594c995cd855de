// Small text helpers of the engine: UTF-8 decoding, Unicode white space,
// ASCII and Unicode lower-casing. Internal to the engine.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// A quick hash that picks the slot of a small cache keyed by text (never an
// index key: those are SeaHash): the length and the first, middle and last
// 8 bytes, mixed. Texts alike in those share it, which costs the cache a
// miss and nothing else (a slot holds its text and is compared whole).
inline std::uint64_t slot_hash(std::string_view s) {
  auto word = [&](std::size_t at) {
    std::uint64_t w = 0;
    std::memcpy(&w, s.data() + at, std::min<std::size_t>(8, s.size() - at));
    return w;
  };
  std::uint64_t h = s.size() * 0x9E3779B97F4A7C15ULL;
  if (!s.empty()) {
    const std::size_t last = s.size() > 8 ? s.size() - 8 : 0;
    h ^= word(0);
    h = (h ^ (h >> 31)) * 0xBF58476D1CE4E5B9ULL ^ word(last / 2);
    h = (h ^ (h >> 31)) * 0x94D049BB133111EBULL ^ word(last);
  }
  h = (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ULL;
  return h ^ (h >> 32);
}

}  // namespace filter_engine::text
