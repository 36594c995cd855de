/*
 * Holds the platform-independent rules of the Windows runner: which file a bare program name
 * resolves to, how PowerShell and `cmd /C` arguments are rewritten, the command line built from
 * them, and the polling wait over a StartedCommand. The Win32 runner calls them in that order
 * (resolve, harden, build the line, start, then await_command). The wait reads only what a stream
 * reports as waiting. It keeps one running total of both streams against the row's output cap, and
 * ends the job when the time or output limit is reached.
 */
#include "platform/windows/command_runner_windows.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "platform/windows/command_line_quoting.h"

namespace quorvel::platform::windows {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool has_directory_part(const std::string& name) {
  return name.find_first_of("\\/:") != std::string::npos;
}

// "cmd", "cmd.exe" or a path ending in either.
bool is_cmd(const std::string& program) {
  // With no separator, find_last_of gives npos and npos + 1 wraps to 0, so the whole name is
  // taken; "C:\x\CMD.EXE" gives "cmd.exe".
  std::string base = program.substr(program.find_last_of("\\/") + 1);
  base = lower(base);
  return base == "cmd" || base == "cmd.exe";
}

}  // namespace

std::optional<std::filesystem::path> resolve_program(const std::string& name,
                                                     const std::filesystem::path& system_dir,
                                                     const std::function<bool(const std::filesystem::path&)>& exists) {
  if (name.empty()) return std::nullopt;
  // A separator or drive colon skips the lookup and `exists` entirely: "C:/Tools/x.exe" comes back
  // as given.
  if (has_directory_part(name)) return std::filesystem::path(name);
  if (system_dir.empty()) return std::nullopt;
  std::string file = name;
  // Only a name with no dot at all gets ".exe"; "route.exe" is looked up unchanged.
  if (file.find('.') == std::string::npos) file += ".exe";
  // The system folder is tried before PowerShell's folder, and the first candidate that exists
  // wins.
  for (const auto& dir : {system_dir, system_dir / "WindowsPowerShell" / "v1.0"}) {
    std::filesystem::path candidate = dir / file;
    if (exists(candidate)) return candidate;
  }
  return std::nullopt;
}

namespace {

bool is_powershell(const std::string& program) {
  std::string base = lower(program.substr(program.find_last_of("\\/") + 1));
  return base == "powershell" || base == "powershell.exe";
}

// Each pipeline segment's first word, when it is a bare program name,
// becomes "<system folder>\<name>.exe". Quoted parts are left as they are.
std::optional<std::string> qualify_cmd_text(const std::string& text, const std::string& system_dir) {
  // The folder is pasted unquoted into cmd's text, so a blank or cmd metacharacter in it refuses
  // the whole command.
  if (system_dir.empty() || system_dir.find_first_of(" \t\"&|<>^()%!") != std::string::npos) return std::nullopt;
  std::string out;
  bool in_quotes = false;
  bool segment_start = true;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (segment_start && !in_quotes) {
      if (c == ' ' || c == '\t') {
        out += c;
        ++i;
        continue;
      }
      // The first word stops at a blank, tab or pipe: in "netsh|x" it is "netsh".
      std::size_t end = text.find_first_of(" \t|", i);
      if (end == std::string::npos) end = text.size();
      const std::string word = text.substr(i, end - i);
      // A word with a quote, separator, colon, dot or percent is kept: "route" becomes
      // "<dir>\route.exe", "route.exe" stays.
      const bool bare = !word.empty() && word.find_first_of("\"\\/:.%") == std::string::npos;
      out += bare ? system_dir + "\\" + word + ".exe" : word;
      segment_start = false;
      i = end;
      continue;
    }
    // A pipe is counted only outside quotes, so "a|b" stays one argument.
    if (c == '"') in_quotes = !in_quotes;
    if (c == '|' && !in_quotes) segment_start = true;
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> hardened_arguments(const std::vector<std::string>& argv,
                                                           const std::filesystem::path& system_dir) {
  if (argv.empty()) return argv;
  std::vector<std::string> out = argv;
  if (is_powershell(argv[0])) {
    std::vector<std::string> rest(argv.begin() + 1, argv.end());
    // Both flags are dropped case-insensitively before the fixed pair goes first, so each appears
    // once and the rest keep their order.
    std::erase_if(rest, [](const std::string& a) {
      const std::string l = lower(a);
      return l == "-noprofile" || l == "-noninteractive";
    });
    out = {argv[0], "-NoProfile", "-NonInteractive"};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }
  // Only the exact three-element form with /C or /c is rewritten; other cmd forms pass through
  // unchanged.
  if (argv.size() == 3 && is_cmd(argv[0]) && lower(argv[1]) == "/c") {
    auto text = qualify_cmd_text(argv[2], system_dir.string());
    if (!text) return std::nullopt;
    out[2] = *text;
  }
  return out;
}

bool safe_in_cmd_quotes(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != ' ' && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

std::string windows_command_line(const std::string& program, const std::vector<std::string>& argv) {
  std::string line = quote_argument<char>(program);
  // The same test as in hardened_arguments, so the text checked there is exactly the text left
  // unquoted here; the switch is always written "/C".
  if (argv.size() == 3 && is_cmd(program) && lower(argv[1]) == "/c") {
    return line + " /C " + argv[2];
  }
  for (std::size_t i = 1; i < argv.size(); ++i) {
    line += ' ';
    line += quote_argument<char>(argv[i]);
  }
  return line;
}

namespace {

// How long a quiet wait lasts before the streams are looked at again: a
// command that prints nothing for a while costs a look each time.
constexpr std::chrono::milliseconds kQuiet(10);
// After the job is ended, how long its command may take to go.
constexpr std::chrono::milliseconds kAfterEnd(5000);
constexpr std::size_t kReadChunk = 65536;

}  // namespace

Result<CommandOutput> await_command(StartedCommand& command, const std::vector<std::string>& argv,
                                    const CommandLimit& row) {
  // Fixed once, so time spent reading counts against the limit too.
  const auto deadline = command.now() + row.limit;
  CommandOutput output;
  std::string* sinks[2] = {&output.stdout_text, &output.stderr_text};
  bool open[2] = {true, true};
  bool ended = false;
  auto stop = [&](std::string words) -> Result<CommandOutput> {
    // The job is ended and given up to kAfterEnd to go; whether it went is not checked.
    command.end_all();
    (void)command.wait_for_end(kAfterEnd);
    return AppError::other(std::move(words));
  };
  while (true) {
    bool read_some = false;
    for (int i = 0; i < 2; ++i) {
      if (!open[i]) continue;
      const auto waiting = command.waiting(i);
      if (!waiting) {
        open[i] = false;
        continue;
      }
      if (*waiting == 0) continue;
      const std::size_t chunk = std::min(*waiting, kReadChunk);
      const std::size_t kept = output.stdout_text.size() + output.stderr_text.size();
      // The remaining allowance is clamped at zero. With row.output 1,048,576 and 1,000,000 kept,
      // 48,576 are left, so a 65,536-byte chunk stops the command before it is read.
      if (chunk > row.output - std::min(kept, row.output)) return stop(command_output_text(argv, row));
      const std::string bytes = command.read(i, chunk);
      if (bytes.empty()) {
        open[i] = false;  // a read that fails where bytes were waiting: the stream is lost
        continue;
      }
      sinks[i]->append(bytes);
      read_some = true;
    }
    // Finished only when the process has ended and both streams have closed, in whichever order.
    if (ended && !open[0] && !open[1]) {
      output.exit_code = command.exit_code();
      return output;
    }
    const auto now = command.now();
    if (now >= deadline) return stop(command_limit_text(argv, row));
    // After any read, the streams are checked again at once without waiting.
    if (read_some) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // With both streams at their end only the command's end is left to wait for.
    const auto slice = open[0] || open[1] ? std::min(kQuiet, left) : left;
    // duration_cast truncates, so 0.5 ms left gives 0; the 1 ms floor still lets the clock reach
    // the deadline.
    const auto wait = std::max(std::chrono::milliseconds(1), slice);
    // Once the process has ended, wait_for_end would return at once, so pausing keeps the loop
    // from spinning while a child holds a pipe.
    if (ended) {
      command.pause(wait);
    } else {
      ended = command.wait_for_end(wait);
    }
  }
}

}  // namespace quorvel::platform::windows
