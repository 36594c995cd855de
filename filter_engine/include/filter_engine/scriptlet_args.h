// Argument splitter of scriptlet calls: the text between "+js(" and ")" is
// the scriptlet name followed by its arguments, separated by "," and
// optionally quoted with ", ' or `.
//
//   auto args = parse_scriptlet_args("set-constant, a.b, 'x, y'");
//   // -> {"set-constant", "a.b", "x, y"}
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace filter_engine {

// Absent when the text does not parse (an unterminated quote, or text after
// a closing quote other than ","). An empty or blank text gives no elements.
std::optional<std::vector<std::string>> parse_scriptlet_args(std::string_view text);

struct UnescapedFind {
  std::size_t pos = std::string_view::npos;  // npos when none
  bool skipped_escaped = false;              // an escaped separator was passed over
};
// First `separator` in `text` preceded by an even number of backslashes.
UnescapedFind find_unescaped(std::string_view text, char separator);

}  // namespace filter_engine
