#include "platform/windows/command_line_quoting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::platform::windows {
namespace {

// The argument parser of a Windows program (CommandLineToArgvW rules for
// everything after the program name): blanks and tabs split outside quotes;
// 2n backslashes before '"' give n and the quote toggles quoting; 2n+1 give n
// and a literal '"'; other backslashes are literal; "" inside quotes gives a
// literal '"'.
std::vector<std::string> parse_windows_arguments(const std::string& line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (true) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t run = 0;
        while (i < n && line[i] == '\\') ++run, ++i;
        if (i < n && line[i] == '"') {
          arg.append(run / 2, '\\');
          if (run % 2) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(run, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    args.push_back(arg);
  }
  return args;
}

TEST(CommandLineQuotingTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
      {"C:\\dir\\file", "C:\\dir\\file"},       // backslashes alone stay literal
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},       // two backslashes then a quote
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_argument<char>(c.arg), c.quoted) << "argument: " << c.arg;
  }
}

TEST(CommandLineQuotingTest, EveryArgumentSurvivesTheRoundTrip) {
  const std::vector<std::vector<std::string>> vectors = {
      {},
      {"quorvel://auth/callback?code=x&state=y"},
      {"first word", "second"},
      {"", "", "x"},
      {"trailing\\", "\\\\server\\share\\", "end\\\\"},
      {"quote\"inside", "\"", "\\\"", "\\\\\"", "\"\""},
      {"new\nline", "vt\vx", "  leading and trailing  "},
      // A deep link crafted to smuggle an option into the elevated copy.
      {"quorvel://auth/callback?code=x\" --extra \"y"},
      {"quorvel://x\\\" --extra"},
  };
  for (const auto& args : vectors) {
    std::string line = quote_command_line(args);
    EXPECT_EQ(parse_windows_arguments(line), args) << "command line: " << line;
  }
}

TEST(CommandLineQuotingTest, NoArgumentsGiveEmptyText) {
  EXPECT_EQ(quote_command_line(std::vector<std::string>{}), "");
  EXPECT_EQ(quote_command_line(std::vector<std::wstring>{L"a b", L"c"}), L"\"a b\" c");
}

}  // namespace
}  // namespace quorvel::platform::windows
