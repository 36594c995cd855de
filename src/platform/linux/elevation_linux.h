// Pieces of the Linux elevation back end that tests reach: the capability
// check on a /proc status text, the pkexec argument vector and the private
// session file that carries the kept variables to the program the broker
// starts. The right itself never comes to the program: pkexec (or the file
// capability) starts the network-administration broker `quorvel` beside it,
// which starts the program again without any capability and serves it.
//
//   auto file = linux_elevation::write_session_file(dir, linux_elevation::kept_variables(environ));
//   auto argv = linux_elevation::pkexec_argv("pkexec", dir / "quorvel", "quorvel_client", *file, args);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace quorvel::platform::linux_elevation {

// The private first argument of an elevated copy: the session file's path.
inline constexpr std::string_view kSessionArgument = "--quorvel-relaunch-session=";
// The broker's first argument: the program beside it that it starts.
inline constexpr std::string_view kProgramArgument = "--quorvel-program=";
// The broker's file name, beside the program.
inline constexpr std::string_view kBrokerName = "quorvel";

using Variables = std::vector<std::pair<std::string, std::string>>;

// Whether a variable of the session reaches the elevated copy: display,
// session bus, runtime and user folders, HOME, proxies, locale, TMPDIR and
// the program's own QUORVEL_* and NO_COLOR. pkexec clears the environment,
// and PATH and the loader's variables are never taken over: the elevated
// copy starts programs with the network capabilities.
bool is_kept_variable(std::string_view name);

// The kept variables of an environment block ("NAME=value" entries).
Variables kept_variables(char** environment);

// True when the "CapEff:" line of a /proc/<pid>/status text has the
// CAP_NET_ADMIN bit.
bool status_has_net_admin(std::string_view proc_status);

// pkexec, the broker, the program argument naming `program_name`, the
// session argument, then the arguments, each one element: the prompt names
// the broker, which alone holds the right. Fails when the broker path is
// relative or the name is not a plain file name.
Result<std::vector<std::string>> pkexec_argv(const std::string& pkexec, const std::filesystem::path& broker,
                                             const std::string& program_name,
                                             const std::filesystem::path& session_file,
                                             const std::vector<std::string>& arguments);

// Writes `variables` as NUL-separated "NAME=value" entries to a new file of
// mode 0600 in `dir`; its path.
Result<std::filesystem::path> write_session_file(const std::filesystem::path& dir, const Variables& variables);

// Reads and removes a session file. Only a regular file of the calling user,
// unreadable to others, is read; entries that are not kept variables are
// dropped.
Result<Variables> take_session_file(const std::filesystem::path& path);

// The session file named by a leading session argument, which is removed
// from `arguments`.
std::optional<std::filesystem::path> take_session_argument(std::vector<std::string>& arguments);

// pkexec's exit statuses 126 (dialog dismissed) and 127 (not authorised or
// failed) mean refusal; anything else is the elevated program's own status.
bool pkexec_refused(int exit_status);

// The one line shown when no elevation is possible.
std::string refusal_message(const std::filesystem::path& executable);

// Runs `argv` with inherited standard streams and waits for it; the exit
// status, or an error when it cannot be started.
Result<int> spawn_and_wait(const std::vector<std::string>& argv);

}  // namespace quorvel::platform::linux_elevation
