// UserFileTurns: one turn per per-user file, so that the commands writing a
// file do it one at a time, in the order they asked, and a read-modify-write
// (the bonding mode into the preferences) never overlaps another save of the
// same file and undoes its change.
//
//   auto turn = co_await call.deps.user_file_turns->preferences.lock();
//   ... load, change, save; the turn ends with the guard
//
// Waits are served first come, first served.
#pragma once

#include <variant>

#include "util/async_mutex.h"

namespace quorvel::commands {

struct UserFileTurns {
  AsyncMutex<std::monostate> favorites;
  AsyncMutex<std::monostate> recents;
  AsyncMutex<std::monostate> preferences;
};

}  // namespace quorvel::commands
