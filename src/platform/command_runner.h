// CommandRunner: runs an OS command given as an argument vector (never a
// shell line) and captures its exit status and both output streams.
//
//   auto out = runner.run({"ip", "route", "show", "default"});
//   if (!out) return out.error();                 // could not be started
//   if (out->exit_code != 0) ...                   // ran and failed
//
// `run` blocks; async callers wrap it in run_blocking (util/blocking.h).
// A command that cannot be started is an error, and so is one that does
// not end within its limit (command_limits.h): it is stopped there.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/command_limits.h"
#include "util/result.h"

namespace quorvel::platform {

struct CommandOutput {
  int exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual Result<CommandOutput> run(const std::vector<std::string>& argv) = 0;
};

// The real runner of this platform, with the limits of kCommandLimits.
std::shared_ptr<CommandRunner> make_command_runner();
// The same with another table (tests: shorter limits); its last row holds
// every command the others do not name.
std::shared_ptr<CommandRunner> make_command_runner(std::vector<CommandLimit> limits);

}  // namespace quorvel::platform
