// How every runner of OS commands on Linux (the program's, the crash
// guardian's, the network broker's) waits for a command it started: the one
// place where a command's row of command_limits.h is enforced. The command
// runs as the leader of a process group of its own, with its output and
// error streams on pipes; this reads both until the command has ended and
// both streams are at their end, and
//  - the row's time limit covers all of it: the reading, and the wait for
//    the command's end once it has closed its output (a command that closes
//    its streams and goes on is not waited for without end);
//  - the row's output limit bounds what is kept of both streams together;
//  - at either limit the whole process group is killed (SIGKILL) and the
//    command reaped, and the answer is an error in words.
// What the command left running in its group after a clean end (a program
// xdg-open started, with its output closed) is left alone.
//
//   posix_spawnattr_setpgroup(&attr, 0);  // a group of its own
//   posix_spawnp(&pid, ...);
//   std::string out, err;
//   auto code = linux_spawn::await_command({pid, out_pipe[0], err_pipe[0]}, argv, command_limit(argv), out, err);
//   if (!code) ... code.error().text() == "nft did not answer within 15 s and was stopped"
//
// Blocks the calling thread; uses no other thread and no signal handler.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/command_limits.h"
#include "util/result.h"

namespace quorvel::platform::linux_spawn {

struct StartedCommand {
  pid_t pid = -1;   // the command, leader of its own process group
  int out_fd = -1;  // the read ends of its two pipes, taken over (closed here)
  int err_fd = -1;
};

// Waits as above; the command's exit status (128 + the signal that ended
// it), or the error.
Result<int> await_command(const StartedCommand& command, const std::vector<std::string>& argv, const CommandLimit& row,
                          std::string& out, std::string& err);

}  // namespace quorvel::platform::linux_spawn
