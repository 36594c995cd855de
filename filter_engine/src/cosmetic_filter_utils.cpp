/*
 * Extracts the leading class or id key of a CSS selector, and packs or unpacks a one-byte
 * permission as two lowercase hex digits at the end of a string. selector_key tries the plain key
 * pattern first and only when that match holds a backslash reruns the escape-aware pattern and
 * decodes CSS escapes into UTF-8. append_hex_byte and split_hex_byte are inverses: one appends the
 * two digits, the other reads them off the end and returns the text before them.
 */
#include "filter_engine/cosmetic_filter_utils.h"

#include <re2/re2.h>

namespace filter_engine {
namespace {

// RE2's \w is ASCII-only; class and id names may hold any Unicode word
// character.
#define FE_WORD_CHARS R"(\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc})"

// Function-local static, so the pattern is compiled once on first use; it matches "#" or "." at
// the very start followed by word characters, backslashes or hyphens.
const RE2& key_pattern() {
  // Backslash is in the class only so that an escaped key still matches here and selector_key can
  // see that it needs decoding.
  static const RE2 re(R"(^([#.][)" FE_WORD_CHARS R"(\\-]+))");
  return re;
}

const RE2& escaped_key_pattern() {
  // Each repeat is a hex escape closed by one blank, a backslash with any one character, a word
  // character or a hyphen; the hex alternative is listed first so a run like backslash-3-1-blank
  // is taken whole, blank included.
  static const RE2 re(R"(^([#.](?:\\[0-9A-Fa-f]+ |\\.|[)" FE_WORD_CHARS R"(]|-)+))");
  return re;
}

#undef FE_WORD_CHARS

// ASCII hex digit in either case; the decoder accepts upper-case digits although split_hex_byte
// does not.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Byte count of a UTF-8 sequence from its lead byte, e.g. 0xC3 >> 5 == 6 gives 2; continuation
// bytes and invalid leads count as 1, so the decoder always advances.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// Callers pass code points at most 0x10FFFF and outside the surrogates; e.g. U+00E9 gives 0xC0|3 =
// 0xC3 and 0x80|0x29 = 0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes the CSS escapes of a text matched by the escaped key pattern:
// "\" + hex digits + one blank is that code point, "\" + a character is the
// character itself.
std::optional<std::string> decode_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // A backslash as the last byte has nothing to escape and is copied as it stands.
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t j = i + 1;
    while (j < text.size() && is_hex(text[j])) ++j;
    // Only one or more hex digits followed by a blank form a code-point escape; "\41" at the end
    // of the text has no blank, so it falls to the other branch and yields "41".
    if (j > i + 1 && j < text.size() && text[j] == ' ') {
      std::uint64_t value = 0;
      for (std::size_t k = i + 1; k < j; ++k) {
        const char c = text[k];
        // (c | 0x20) lower-cases A–F before subtracting; the bound is checked per digit so a long
        // run of digits returns nullopt before the value can overflow.
        value = value * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        if (value > 0x10FFFF) return std::nullopt;
      }
      // Surrogate code points have no UTF-8 form and make the whole key unusable.
      if (value >= 0xD800 && value <= 0xDFFF) return std::nullopt;
      append_utf8(out, static_cast<char32_t>(value));
      // Skips the blank that closes the escape, so it never reaches the output.
      i = j + 1;
    } else {
      // Copies the escaped character whole, clamped to the bytes left, so a multi-byte character
      // cut off at the end cannot be read past.
      const std::size_t n = std::min(utf8_length(static_cast<unsigned char>(text[i + 1])), text.size() - i - 1);
      out.append(text.substr(i + 1, n));
      i += 1 + n;
    }
  }
  return out;
}

}  // namespace

// Returns nullopt when the selector does not start with a key; e.g. ".a\.b div" first matches
// ".a\", which holds a backslash, so the escaped pattern matches ".a\.b" and decoding gives
// ".a.b".
std::optional<std::string> selector_key(std::string_view selector) {
  re2::StringPiece match;
  if (!RE2::PartialMatch(selector, key_pattern(), &match)) return std::nullopt;
  const std::string_view key(match.data(), match.size());
  if (key.find('\\') == std::string_view::npos) return std::string(key);
  // Can fail when the backslash starts no complete escape, as in a selector that is only "." and a
  // backslash; decoding can fail too, on an out-of-range or surrogate code point.
  if (!RE2::PartialMatch(selector, escaped_key_pattern(), &match)) return std::nullopt;
  return decode_escapes(std::string_view(match.data(), match.size()));
}

// Returns a copy with the byte's two lowercase hex digits appended, e.g. ("open.js", 3) gives
// "open.js03".
std::string append_hex_byte(std::string_view text, std::uint8_t byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(text);
  out.push_back(kDigits[byte / 16]);
  out.push_back(kDigits[byte % 16]);
  return out;
}

// Accepts only lowercase digits, as append_hex_byte writes them; e.g. "locked03" gives {3,
// "locked"}, while a text shorter than two bytes or ending in non-hex gives {0, empty view}.
std::pair<std::uint8_t, std::string_view> split_hex_byte(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (text.size() < 2) return {0, {}};
  const int high = digit(text[text.size() - 2]);
  const int low = digit(text[text.size() - 1]);
  if (high < 0 || low < 0) return {0, {}};
  return {static_cast<std::uint8_t>(high * 16 + low), text.substr(0, text.size() - 2)};
}

}  // namespace filter_engine
