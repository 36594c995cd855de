// The portable half of the Windows command runner: which executable a
// command name stands for, the command line CreateProcessW receives, and
// the wait for a started command under its row of command_limits.h.
//
//   auto program = resolve_program("netsh", system_dir, exists);
//   auto argv = hardened_arguments({"powershell", "-Command", "..."}, system_dir);
//   std::string line = windows_command_line(program, *argv);
//   Win32StartedCommand started(...);   // command_runner_win32.cpp
//   auto output = await_command(started, argv, command_limit(argv));
//
// Kept apart from the Win32 calls so the rules are tested on every platform.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_limits.h"
#include "platform/command_runner.h"
#include "util/result.h"

namespace quorvel::platform::windows {

// The full path of the program a command names. A name with a directory
// part is taken as it is. A bare name (".exe" added when it has no
// extension) is looked up in the system folder, then in Windows PowerShell's
// folder under it, and nowhere else: the elevated process runs only the
// system's own programs, never one from the current folder or from a PATH
// entry someone else may write to.
std::optional<std::filesystem::path> resolve_program(const std::string& name,
                                                     const std::filesystem::path& system_dir,
                                                     const std::function<bool(const std::filesystem::path&)>& exists);

// The arguments as they are started. PowerShell always gets -NoProfile and
// -NonInteractive first (an elevated PowerShell must not run the user's
// profile scripts, nor wait for input). In the text of `cmd /C`, each
// command of a pipeline is named by its full path in the system folder,
// since cmd.exe looks for a bare name in the current folder first. Nothing
// when the system folder's path cannot stand unquoted in cmd's text.
std::optional<std::vector<std::string>> hardened_arguments(const std::vector<std::string>& argv,
                                                           const std::filesystem::path& system_dir);

// Whether a name (an adapter's, say) can go inside double quotes in cmd's
// text without changing what the text does: letters, digits, blanks,
// '-', '_' and '.', at most 255 bytes.
bool safe_in_cmd_quotes(std::string_view name);

// The command line for `argv` (UTF-8; argv[0] replaced by `program`). Every
// argument is quoted for the C runtime's parser, except the command text of
// `cmd /C <text>`: cmd.exe reads that text itself and knows no backslash
// escapes, so it goes through as it stands (a pipe or an inner quote in it
// keeps its meaning to cmd).
std::string windows_command_line(const std::string& program, const std::vector<std::string>& argv);

// A command the runner has started (in a job object of its own, its two
// output streams on pipes), as the wait below sees it: the Win32 half asks
// the pipes (PeekNamedPipe, ReadFile), the process handle and the job;
// tests give a recording stand-in.
class StartedCommand {
 public:
  virtual ~StartedCommand() = default;
  // Bytes waiting on stream 0 (output) or 1 (errors) now; nothing once
  // that stream has ended (every holder of its write end closed it).
  virtual std::optional<std::size_t> waiting(int stream) = 0;
  // At most `bytes` of them (they are there: no wait).
  virtual std::string read(int stream, std::size_t bytes) = 0;
  // Waits up to `wait` for the command itself to end; true once it has.
  virtual bool wait_for_end(std::chrono::milliseconds wait) = 0;
  virtual void pause(std::chrono::milliseconds wait) = 0;
  // Ends the job: the command and everything it started.
  virtual void end_all() = 0;
  virtual int exit_code() = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;
};

// The wait of the Windows runner, by the rule of every runner
// (command_limits.h): both streams are read until the command has ended
// and both are at their end; the row's time limit covers all of it (a
// command that closes its output and goes on, and a child that holds the
// output of a command that ended, are not waited for without end); no more
// than the row's output is kept of both streams together. At either limit
// the job is ended and the answer is the error in words. Nothing here
// blocks in a read, so no pipe held open by anyone can hold the wait.
Result<CommandOutput> await_command(StartedCommand& command, const std::vector<std::string>& argv,
                                    const CommandLimit& row);

}  // namespace quorvel::platform::windows
