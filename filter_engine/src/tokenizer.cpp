#include "filter_engine/tokenizer.h"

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

}  // namespace filter_engine
