// The sign-out command "logout": ends the backend record of a current
// connection, takes the tunnel down, switches ad blocking off, deletes the
// stored token pair and clears the sign-in in AppState. It sends no event.
#pragma once

#include "commands/command_table.h"

namespace quorvel::commands {

void register_sign_out_commands(CommandTable& table);

}  // namespace quorvel::commands
