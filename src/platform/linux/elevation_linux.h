// Pieces of the Linux elevation back end that tests reach: the capability
// check on a /proc status text and the pkexec argument vector.
//
//   auto argv = linux_elevation::pkexec_argv("/usr/bin/pkexec", exe, args, environ_lookup);
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quorvel::platform::linux_elevation {

// Session variables the elevated copy needs for its window, its session bus
// and its logging; pkexec clears the environment, so they are handed over.
extern const std::vector<std::string_view> kKeptVariables;

// True when the "CapEff:" line of a /proc/<pid>/status text has the
// CAP_NET_ADMIN bit.
bool status_has_net_admin(std::string_view proc_status);

// pkexec, then "/usr/bin/env" with NAME=value for each kept variable that is
// set, then the executable and the arguments, each one element. Fails when
// the executable path is relative or holds "=" (env would read it as a
// variable).
Result<std::vector<std::string>> pkexec_argv(
    const std::string& pkexec, const std::filesystem::path& executable,
    const std::vector<std::string>& arguments,
    const std::function<std::optional<std::string>(std::string_view)>& getenv);

// pkexec's exit statuses 126 (dialog dismissed) and 127 (not authorised or
// failed) mean refusal; anything else is the elevated program's own status.
bool pkexec_refused(int exit_status);

// Runs `argv` with inherited standard streams and waits for it; the exit
// status, or an error when it cannot be started.
Result<int> spawn_and_wait(const std::vector<std::string>& argv);

}  // namespace quorvel::platform::linux_elevation
