// The portable half of the Windows command runner: which executable a
// command name stands for and the command line CreateProcessW receives.
//
//   auto program = resolve_program("netsh", system_dir, path_dirs, exists);
//   std::string line = windows_command_line({"netsh", "interface", "show"});
//
// Kept apart from the Win32 calls so the rules are tested on every platform.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::platform::windows {

// The full path of the program a command names. A name with a directory
// part is taken as it is. A bare name (".exe" added when it has no
// extension) is looked up in the system folder, then in Windows PowerShell's
// folder under it, then in the PATH folders in order — never in the current
// folder, which an elevated process must not run programs from.
std::optional<std::filesystem::path> resolve_program(const std::string& name,
                                                     const std::filesystem::path& system_dir,
                                                     const std::vector<std::filesystem::path>& path_dirs,
                                                     const std::function<bool(const std::filesystem::path&)>& exists);

// The folders of a PATH value (';'-separated, quotes removed, empty and
// relative entries left out).
std::vector<std::filesystem::path> split_path_variable(const std::string& value);

// The command line for `argv` (UTF-8; argv[0] replaced by `program`). Every
// argument is quoted for the C runtime's parser, except the command text of
// `cmd /C <text>`: cmd.exe reads that text itself and knows no backslash
// escapes, so it goes through as it stands (a pipe or an inner quote in it
// keeps its meaning to cmd).
std::string windows_command_line(const std::string& program, const std::vector<std::string>& argv);

}  // namespace quorvel::platform::windows
