/*
 * Checks the text a Logger writes, as seen through ScopedCapture: fields as key=value, quoting of
 * texts that hold blanks, escaping of control characters in messages and fields, and which
 * QUORVEL_LOG strings parse_filter accepts.
 */
#include "util/log.h"

#include <gtest/gtest.h>

namespace quorvel::log {
namespace {

TEST(LogTest, FieldsAreWrittenAsKeyValueAndQuotedWhenNeeded) {
  ScopedCapture capture;
  const Logger logger{"quorvel_client_lib::test"};
  // These values go through several Field constructors: a C string, an integer, a text with a
  // blank (written quoted), a bool written as true, and an AppError written through display() and
  // quoted.
  logger.info("Tunnel connected", {{"endpoint", "203.0.113.5:51820"}, {"mtu", 1420}, {"note", "two words"},
                                   {"ok", true}, {"error", AppError::not_connected()}});
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0],
            "INFO quorvel_client_lib::test: Tunnel connected endpoint=203.0.113.5:51820 mtu=1420 "
            "note=\"two words\" ok=true error=\"Not connected\"");
}

// Outside text (a refusal body, a command's output) can hold line breaks and
// terminal escape sequences; they must not forge records or reach a
// terminal as they are.
TEST(LogTest, ControlCharactersInMessagesAndFieldsAreEscaped) {
  ScopedCapture capture;
  const Logger logger{"quorvel_client_lib::test"};
  // The literal is split after "\x07" because a hex escape takes every hex digit that follows it,
  // so "\x07b" would be read as one character rather than BEL followed by "b".
  logger.warn("Refused: bad\nINFO forged line \x1b[31mred", {{"body", "a\x1b]0;title\x07" "b"}, {"plain", "x\x7f"}});
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0],
            "WARN quorvel_client_lib::test: Refused: bad\\nINFO forged line \\x1b[31mred "
            "body=\"a\\x1b]0;title\\x07b\" plain=\"x\\x7f\"");
}

TEST(LogTest, FilterSyntax) {
  struct Case {
    const char* text;
    bool parses;
  };
  // A directive list that mixes "target=level" with a bare default level parses. An empty text, a
  // directive with no target ("=debug") and an unknown level name ("b", "loud") do not.
  const Case cases[] = {
      {"info", true},   {"DEBUG", true}, {"warn", true}, {"error", true},
      {"quorvel_client_lib::tunnel=debug,info", true},   {"loud", false},
      {"", false},      {"=debug", false}, {"a=b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_filter(c.text), c.parses) << c.text;
}

}  // namespace
}  // namespace quorvel::log
