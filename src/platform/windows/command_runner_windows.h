// The portable half of the Windows command runner: which executable a
// command name stands for and the command line CreateProcessW receives.
//
//   auto program = resolve_program("netsh", system_dir, exists);
//   auto argv = hardened_arguments({"powershell", "-Command", "..."}, system_dir);
//   std::string line = windows_command_line(program, *argv);
//
// Kept apart from the Win32 calls so the rules are tested on every platform.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace quorvel::platform::windows
