#include "filter_engine/scriptlet_args.h"

#include <gtest/gtest.h>

namespace filter_engine {
namespace {

using Args = std::vector<std::string>;

TEST(ParseScriptletArgs, Cases) {
  const std::vector<std::pair<const char*, std::optional<Args>>> cases = {
      {"set-constant, a.b, true", Args{"set-constant", "a.b", "true"}},
      {"x, 'x, y'", Args{"x", "x, y"}},
      {"x, \"a\\\"b\"", Args{"x", "a\"b"}},         // escaped quote inside a quote
      {"x, `a'b\"c`", Args{"x", "a'b\"c"}},
      {"x, 'y'  ,z", Args{"x", "y", "z"}},
      {"", Args{}},
      {"   ", Args{}},
      {"a,", Args{"a"}},                              // a final "," adds nothing
      {"a,,b", Args{"a", "", "b"}},                   // two in a row add an empty one
      {"a\\,b, c", Args{"a,b", "c"}},                 // escaped comma stays, backslash goes
      {"a\\,b\\n, c", Args{"a,b\\n", "c"}},           // other escapes stay as written
      {"a\\nb", Args{"a\\nb"}},                        // nothing skipped: taken as it stands
      {"x, 'unterminated", std::nullopt},
      {"x, 'y'z", std::nullopt},                       // text after a closing quote
      {"x, 'a\\\\'b", std::nullopt},                   // even backslashes: quote closes, then "b"
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_scriptlet_args(text), want) << text;
}

TEST(FindUnescaped, EvenBackslashesOnly) {
  EXPECT_EQ(find_unescaped("a,b", ',').pos, 1u);
  const auto r = find_unescaped("a\\,b,c", ',');
  EXPECT_EQ(r.pos, 4u);
  EXPECT_TRUE(r.skipped_escaped);
  EXPECT_EQ(find_unescaped("a\\\\,b", ',').pos, 3u);
  EXPECT_EQ(find_unescaped("abc", ',').pos, std::string_view::npos);
}

}  // namespace
}  // namespace filter_engine
