#include "filter_engine/tokenizer.h"

#include <algorithm>
#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "filter_engine/seahash.h"
#include "text_util.h"

namespace filter_engine {

bool is_token_code_point(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%';
  }
  return c >= 0xAA && text::in_alnum_table(c);
}

namespace {
// ASCII token bytes, for the one-pass fast path.
constexpr bool ascii_token_byte(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '%';
}
}  // namespace

namespace {

// The tokenizer proper; `push(hash)` returns false once the output is full,
// which ends the pass.
template <typename Push>
void tokenize_with(std::string_view text, bool skip_first_token, bool skip_last_token, Push&& push) {
  const std::size_t n = text.size();
  std::size_t token_start = 0;
  bool in_token = false;
  char32_t separator_before = 0;  // last separator seen; 0 = none yet
  std::size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    char32_t c = b;
    bool token_char;
    if (b < 0x80) {
      token_char = ascii_token_byte(b);
    } else {
      c = text::decode_utf8(text, i, len);
      token_char = is_token_code_point(c);
    }
    if (token_char) {
      if (!in_token) {
        in_token = true;
        token_start = i;
      }
    } else {
      if (in_token) {
        in_token = false;
        const std::size_t token_len = i - token_start;
        const bool dropped_first = skip_first_token && token_start == 0;
        if (token_len >= 2 && separator_before != '*' && c != '*' && !dropped_first) {
          if (!push(seahash(text.substr(token_start, token_len)))) return;
        }
      }
      separator_before = c;
    }
    i += len;
  }
  if (in_token) {
    const std::size_t token_len = n - token_start;
    if (token_len >= 2 && separator_before != '*' && !skip_last_token) push(seahash(text.substr(token_start)));
  }
}

}  // namespace

void tokenize(std::string_view text, bool skip_first_token, bool skip_last_token, TokenBuffer& out) {
  if (out.count >= TokenBuffer::kTokenizerLimit) return;
  tokenize_with(text, skip_first_token, skip_last_token, [&](std::uint64_t h) {
    out.push(h);
    return out.count < TokenBuffer::kTokenizerLimit;
  });
}

void tokenize_all(std::string_view text, std::vector<std::uint64_t>& out) {
  tokenize_with(text, false, false, [&](std::uint64_t h) {
    out.push_back(h);
    return true;
  });
}

namespace {

// Per byte: its lowered form and whether it may be part of a token, as one
// table lookup each for the one-pass loop below (ASCII bytes only).
struct AsciiBytes {
  std::array<std::uint8_t, 128> lowered{};
  std::array<bool, 128> token{};
  constexpr AsciiBytes() {
    for (int b = 0; b < 128; ++b) {
      lowered[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>((b >= 'A' && b <= 'Z') ? b + 32 : b);
      token[static_cast<std::size_t>(b)] = ascii_token_byte(static_cast<unsigned char>(b));
    }
  }
};
constexpr AsciiBytes kAsciiBytes;

// The lowered bytes of one chunk of up to 64 ASCII bytes written to `low`,
// and a bit per byte set for token bytes; false when a byte of the chunk
// is not ASCII (the caller then lowers the chunk again its own way).
bool lower_ascii_chunk(const char* text, std::size_t len, char* low, std::uint64_t& token_bits) {
  std::uint64_t bits = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i upper_first = _mm_set1_epi8('A' - 1), upper_last = _mm_set1_epi8('Z' + 1);
  const __m128i lower_first = _mm_set1_epi8('a' - 1), lower_last = _mm_set1_epi8('z' + 1);
  const __m128i digit_first = _mm_set1_epi8('0' - 1), digit_last = _mm_set1_epi8('9' + 1);
  const __m128i percent = _mm_set1_epi8('%'), case_bit = _mm_set1_epi8(0x20);
  for (; i + 16 <= len; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    if (_mm_movemask_epi8(v) != 0) return false;
    // Every byte is below 0x80 here, so the signed comparisons hold.
    const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, upper_first), _mm_cmplt_epi8(v, upper_last));
    const __m128i lowered = _mm_or_si128(v, _mm_and_si128(upper, case_bit));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(low + i), lowered);
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lowered, lower_first), _mm_cmplt_epi8(lowered, lower_last));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(lowered, digit_first), _mm_cmplt_epi8(lowered, digit_last));
    const __m128i token = _mm_or_si128(_mm_or_si128(letter, digit), _mm_cmpeq_epi8(lowered, percent));
    bits |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(token))) << i;
  }
#endif
  for (; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) return false;
    low[i] = static_cast<char>(kAsciiBytes.lowered[b]);
    bits |= static_cast<std::uint64_t>(kAsciiBytes.token[b]) << i;
  }
  token_bits = bits;
  return true;
}

}  // namespace

void lowercase_and_tokenize_all(std::string_view text, std::string& lower, std::vector<std::uint64_t>& out) {
  const std::size_t first_token = out.size();
  const std::size_t n = text.size();
  lower.resize(n);
  char* const low = lower.data();
  // A token is kept when it is 2 bytes or longer and neither the byte
  // before it nor the byte after it is "*".
  auto keep = [&](std::size_t start, std::size_t end) {
    if (end - start < 2 || (start > 0 && low[start - 1] == '*') || (end < n && low[end] == '*')) return;
    out.push_back(seahash(low + start, end - start));
  };
  // 64 bytes at a time: lowered and classified (16 at once where SSE2 is
  // there), then the token runs found from the chunk's bit mask.
  bool in_token = false;
  std::size_t token_start = 0;
  for (std::size_t base = 0; base < n; base += 64) {
    const std::size_t len = std::min<std::size_t>(64, n - base);
    std::uint64_t bits = 0;
    if (!lower_ascii_chunk(text.data() + base, len, low + base, bits)) {
      // Not ASCII: the code-point tokenizer, from the start.
      out.resize(first_token);
      for (std::size_t j = base; j < n; ++j) low[j] = text::ascii_lower(text[j]);
      tokenize_all(lower, out);
      return;
    }
    std::size_t pos = 0;  // within the chunk
    while (pos < len) {
      if (in_token) {
        const std::uint64_t rest = ~bits >> pos;  // bits past len are 0, so ~bits has them set
        if (rest == 0) break;                     // the token runs on into the next chunk
        const std::size_t end = pos + static_cast<std::size_t>(__builtin_ctzll(rest));
        if (end >= len) break;
        keep(token_start, base + end);
        in_token = false;
        pos = end;
      } else {
        const std::uint64_t rest = bits >> pos;
        if (rest == 0) break;
        pos += static_cast<std::size_t>(__builtin_ctzll(rest));
        in_token = true;
        token_start = base + pos;
      }
    }
  }
  if (in_token) keep(token_start, n);
}

}  // namespace filter_engine
