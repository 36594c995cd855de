// Elevation: whether this process holds the rights the program needs to
// change the OS (TUN adapter, routes, DNS, proxy, firewall, root store), and
// the relaunch of the same executable with those rights.
//
//   auto elevation = platform::make_elevation();
//   if (!elevation->is_elevated()) {
//     auto exe = elevation->current_executable();
//     auto outcome = elevation->relaunch_elevated(*exe, elevation->arguments());
//   }
//
// Windows: the process token's TokenElevation, relaunch through ShellExecuteW
// with the verb "runas". Linux: served by the network-administration broker
// (or effective root, or CAP_NET_ADMIN held itself); relaunch through the
// broker `quorvel` beside the program when it holds the right (no prompt),
// else through pkexec naming the broker, which is waited for; the broker
// starts the program again without any capability. The session's display,
// bus, proxy and locale variables reach that copy through a private file it
// reads as the user (see settle_privileges).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace quorvel::platform {

enum class RelaunchOutcome {
  Accepted,  // the elevated copy was started (or has run)
  Refused,   // the request failed or the user declined it
};

class Elevation {
 public:
  virtual ~Elevation() = default;

  // False also when the check itself cannot be made.
  virtual bool is_elevated() = 0;
  // Full path of the running executable.
  virtual Result<std::filesystem::path> current_executable() = 0;
  // The process's command-line arguments after the program name, in order.
  virtual std::vector<std::string> arguments() = 0;
  // Starts `executable` elevated with exactly `arguments`.
  virtual RelaunchOutcome relaunch_elevated(const std::filesystem::path& executable,
                                            const std::vector<std::string>& arguments) = 0;
  // The status the process ends with after an accepted relaunch: 0 where
  // the elevated copy is not waited for, its own status where it is.
  virtual int relaunched_exit_status() { return 0; }
};

std::unique_ptr<Elevation> make_elevation();

// The first call in main, before the program starts any thread. On Linux it
// takes the socket of the network-administration broker when the broker
// started it; a copy started as root for a desktop user (sudo, or pkexec
// naming the program) starts the broker beside it instead, which becomes
// the user and starts the program again without the right; a process that
// holds the capabilities itself keeps exactly them. Then the session
// variables a relaunch handed over are restored. An error means the process
// must stop. Nothing to do on Windows.
Status settle_privileges();

}  // namespace quorvel::platform
