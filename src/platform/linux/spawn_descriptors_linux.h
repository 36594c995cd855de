// What a child process of the program inherits: the descriptors it is
// handed, and nothing else. The sockets the program's libraries open (Asio's
// for the proxy's listener and its connections, libcurl's) are not marked
// close-on-exec, so without this every OS command the program runs would
// hold them, and a command or guardian that outlives the program would keep
// the proxy's port taken.
//
//   posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
//   hand_over_only_up_to(&actions, STDERR_FILENO);
//   posix_spawnp(&pid, argv[0], &actions, &attr, args, environ);
#pragma once

#include <spawn.h>

namespace quorvel::platform::linux_spawn {

// Adds to `actions` (after the dup2 actions that place what the child is
// handed) the closing of every descriptor above `last_handed`.
inline int hand_over_only_up_to(posix_spawn_file_actions_t* actions, int last_handed) {
  return ::posix_spawn_file_actions_addclosefrom_np(actions, last_handed + 1);
}

}  // namespace quorvel::platform::linux_spawn
