/*
 * UTF-8 and Unicode helpers over byte strings: decoding and encoding single code points, white
 * space and letter-or-digit tests, lowercasing, trimming and substring replacement. decode_utf8 is
 * the shared step: it reports each code point's byte length through len and turns a malformed,
 * overlong, surrogate or truncated sequence into U+FFFD with length 1, so a caller stepping by len
 * always moves forward and resumes at the next byte. Both table lookups use binary search, so the
 * tables from unicode_tables.inc must stay sorted by code point.
 */
#include "text_util.h"

#include <algorithm>
#include <cstdint>

#include "filter_engine/filter_set.h"

namespace filter_engine::text {
namespace {
// An inclusive range; ranges in the table must not overlap for in_alnum_table to find the right
// one.
struct CodePointRange {
  char32_t first;
  char32_t last;
};
// to holds the UTF-8 bytes written in place of from, which may differ in length from the input
// sequence.
struct LowerMapping {
  char32_t from;
  const char* to;
};
}  // namespace
}  // namespace filter_engine::text

namespace filter_engine::text {
namespace {
#include "unicode_tables.inc"
}  // namespace

bool in_alnum_table(char32_t c) {
  const auto* end = std::end(kAlnumRanges);
  // upper_bound finds the first range starting after c, so the range before it is the only one
  // that can hold c; with ranges 0x30..0x39 and 0x41..0x5A, c = 0x40 lands after the first and
  // fails c <= 0x39.
  const auto* it = std::upper_bound(std::begin(kAlnumRanges), end, c,
                                    [](char32_t v, const CodePointRange& r) { return v < r.first; });
  if (it == std::begin(kAlnumRanges)) return false;
  --it;
  return c <= it->last;
}

char32_t decode_utf8(std::string_view s, std::size_t pos, std::size_t& len) {
  // Requires pos < s.size().
  const auto b0 = static_cast<unsigned char>(s[pos]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t need;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  // The need continuation bytes sit at pos+1 to pos+need, so pos+need must be a valid index; E2 80
  // at the end of the text gives U+FFFD.
  if (pos + need >= s.size()) return 0xFFFD;
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms (C0 80 decodes to 0, under min 0x80), values past U+10FFFF and surrogate code
  // points all count as invalid.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  // Set only on success; every failure path leaves len at 1.
  len = need + 1;
  return cp;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string unicode_lowercase(std::string_view s) {
  // All-ASCII text skips decoding altogether.
  if (is_ascii(s)) return ascii_lowercase(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const char32_t c = decode_utf8(s, i, len);
    if (c < 0x80) {
      out.push_back(ascii_lower(static_cast<char>(c)));
    } else {
      const auto* end = std::end(kLowerMappings);
      const auto* it = std::lower_bound(std::begin(kLowerMappings), end, c,
                                        [](const LowerMapping& m, char32_t v) { return m.from < v; });
      // lower_bound needs an exact from match; code points absent from the table keep their bytes.
      if (it != end && it->from == c) {
        out += it->to;
      } else {
        out.append(s.substr(i, len));  // unchanged bytes (also keeps invalid ones)
      }
    }
    i += len;
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The early return leaves text untouched, without a copy, when nothing matches.
  if (text.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  // Matches are taken left to right without overlap, since the search resumes after each one:
  // replacing aa in aaa gives one replacement and a trailing a.
  for (std::size_t pos; (pos = text.find(from, start)) != std::string::npos; start = pos + from.size()) {
    out.append(text, start, pos - start);
    out.append(to);
  }
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

}  // namespace filter_engine::text

namespace filter_engine {

// The front is trimmed by decoding forward; the back must find each code point's start by stepping
// backwards.
std::string_view trim_unicode_space(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t len;
    if (!text::is_unicode_space(text::decode_utf8(s, b, len))) break;
    b += len;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last code point.
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
    std::size_t len;
    const char32_t c = text::decode_utf8(s, start, len);
    if (start + len != e) {
      break;  // not a clean sequence ending at e: an invalid byte, not space
    } else if (!text::is_unicode_space(c)) {
      break;
    }
    e = start;
  }
  return s.substr(b, e - b);
}


}  // namespace filter_engine
