// The tokenizer shared by rule compilation and request checks: it cuts a text
// into runs of letters, digits and "%" (plus non-ASCII letters and digits)
// and appends the SeaHash of each kept run to a fixed buffer. Rules and
// requests are tokenized the same way so that a request's tokens meet the
// keys under which rules were filed.
//
//   TokenBuffer buf;
//   tokenize(url_lowercase, /*skip_first_token=*/false, /*skip_last_token=*/false, buf);
//   for (std::uint64_t h : buf.view()) ...
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace filter_engine {

struct TokenBuffer {
  static constexpr std::uint32_t kCapacity = 256;
  // The tokenizer stops at this many, so one slot is always left for the
  // caller (a scheme token or a closing 0 key).
  static constexpr std::uint32_t kTokenizerLimit = 255;

  std::array<std::uint64_t, kCapacity> hashes{};
  std::uint32_t count = 0;

  void clear() { count = 0; }
  bool push(std::uint64_t h) {
    if (count >= kCapacity) return false;
    hashes[count++] = h;
    return true;
  }
  std::span<const std::uint64_t> view() const { return {hashes.data(), count}; }
};

// Appends the hashes of the tokens of `text` to `out`.
// A token is kept when it is at least 2 bytes long and touches no "*" on
// either side; `skip_first_token` drops a token that starts at byte 0 and
// ends at a separator; `skip_last_token` drops a token that runs to the end.
void tokenize(std::string_view text, bool skip_first_token, bool skip_last_token, TokenBuffer& out);

// Every token of `text`, however many (a request URL: a rule is filed under
// one of its own tokens, which may come after any number of others).
void tokenize_all(std::string_view text, std::vector<std::uint64_t>& out);

// True for a code point that may be part of a token (ASCII letter or digit,
// "%", or a letter or number at or above U+00AA).
bool is_token_code_point(char32_t c);

}  // namespace filter_engine
