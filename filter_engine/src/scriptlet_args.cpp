/*
 * Splits a scriptlet call into its arguments: each is either a string in single, double or
 * backtick quotes that may be followed only by space and a comma, or a bare run up to the next
 * unescaped comma with trailing space cut. find_unescaped locates the closing quote or comma by
 * counting the backslashes just before it, and unescape runs only when an escaped separator was
 * passed over, so other backslash pairs reach the caller as written. Space is judged per code
 * point through text::decode_utf8. A missing closing quote, or text after one, fails the whole
 * parse.
 */
#include "filter_engine/scriptlet_args.h"

#include "text_util.h"

namespace filter_engine {
namespace {

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    std::size_t len;
    if (!text::is_unicode_space(text::decode_utf8(s, i, len))) break;
    i += len;
  }
  return i;
}

std::string_view trim_end_space(std::string_view s) {
  // Cut trailing white space code point by code point.
  std::size_t keep = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const bool space = text::is_unicode_space(text::decode_utf8(s, i, len));
    i += len;
    // keep moves past each non-space code point, so everything after the last one is cut;
    // all-space input gives an empty view.
    if (!space) keep = i;
  }
  return s.substr(0, keep);
}

// "\<separator>" becomes the separator; any other backslash pair stays; a
// final lone backslash is dropped.
std::string unescape(std::string_view s, char separator) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      if (i + 1 == s.size()) break;
      if (s[i + 1] == separator) {
        out.push_back(separator);
        ++i;
        continue;
      }
      out.push_back('\\');
      out.push_back(s[i + 1]);
      ++i;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

UnescapedFind find_unescaped(std::string_view text, char separator) {
  UnescapedFind r;
  std::size_t backslashes = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == separator) {
      // An odd run of backslashes escapes the separator: in a\\,b the two backslashes escape each
      // other, so the comma at 3 is found.
      if (backslashes % 2 == 0) {
        r.pos = i;
        return r;
      }
      r.skipped_escaped = true;
    }
    // Any other character resets the run, so only backslashes directly before the separator count.
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  return r;
}

std::optional<std::vector<std::string>> parse_scriptlet_args(std::string_view text) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (true) {
    i = skip_space(text, i);
    if (i >= text.size()) return args;
    const char first = text[i];
    if (first == '"' || first == '\'' || first == '`') {
      const std::string_view body = text.substr(i + 1);
      const UnescapedFind close = find_unescaped(body, first);
      if (close.pos == std::string_view::npos) return std::nullopt;
      const std::string_view arg = body.substr(0, close.pos);
      args.push_back(close.skipped_escaped ? unescape(arg, first) : std::string(arg));
      // Step over the opening quote, the body and the closing quote.
      i = skip_space(text, i + 1 + close.pos + 1);
      if (i >= text.size()) return args;
      if (text[i] != ',') return std::nullopt;
      ++i;
    } else {
      const std::string_view rest = text.substr(i);
      const UnescapedFind comma = find_unescaped(rest, ',');
      // With no comma, pos is npos and substr takes the rest of the text.
      const std::string_view raw = trim_end_space(rest.substr(0, comma.pos));
      args.push_back(comma.skipped_escaped ? unescape(raw, ',') : std::string(raw));
      if (comma.pos == std::string_view::npos) return args;
      i += comma.pos + 1;
    }
  }
}

}  // namespace filter_engine
