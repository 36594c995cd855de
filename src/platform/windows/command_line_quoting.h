// Windows command-line quoting: joins an argument vector into the one
// parameter text that ShellExecuteW / CreateProcessW take, so that the
// started program's argument parser (CommandLineToArgvW and the C runtime,
// which agree on the forms produced here) gives back exactly the same
// arguments, blanks, quotes and backslashes included.
//
//   std::wstring params = quote_command_line(std::vector<std::wstring>{L"a b", L"c\"d"});
//   // params == L"\"a b\" \"c\\\"d\""
//
// Portable (a template over the character type) so the rules are tested on
// every platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform::windows {

// One argument in its command-line form. An argument without blank, tab,
// newline, vertical tab or '"' (and not empty) is written unchanged; any
// other is put in quotes, with each '"' preceded by a backslash and each run
// of backslashes doubled where it ends before a '"' or the closing quote.
template <typename Char>
std::basic_string<Char> quote_argument(std::basic_string_view<Char> arg) {
  const auto needs_quotes = [&] {
    if (arg.empty()) return true;
    for (Char c : arg) {
      if (c == Char(' ') || c == Char('\t') || c == Char('\n') || c == Char('\v') || c == Char('"')) return true;
    }
    return false;
  };
  if (!needs_quotes()) return std::basic_string<Char>(arg);
  std::basic_string<Char> out;
  out.reserve(arg.size() + 2);
  out.push_back(Char('"'));
  std::size_t backslashes = 0;
  for (Char c : arg) {
    if (c == Char('\\')) {
      ++backslashes;
      continue;
    }
    if (c == Char('"')) {
      out.append(backslashes * 2 + 1, Char('\\'));
    } else {
      out.append(backslashes, Char('\\'));
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, Char('\\'));
  out.push_back(Char('"'));
  return out;
}

// The arguments in order, each quoted as above, separated by one blank.
// No arguments give the empty text.
template <typename Char>
std::basic_string<Char> quote_command_line(const std::vector<std::basic_string<Char>>& args) {
  std::basic_string<Char> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out.push_back(Char(' '));
    out += quote_argument<Char>(args[i]);
  }
  return out;
}

}  // namespace quorvel::platform::windows
