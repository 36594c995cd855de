// The sign-out command "logout": ends the backend record of a current
// connection, takes the tunnel down, switches ad blocking off, deletes the
// stored token pair and clears the sign-in in AppState. The tunnel ends the
// one way every tunnel ends (app/tunnel_ending.h): when one went down, or
// the state changed, the page hears the state that stands ("disconnected");
// routes that could not be removed stay recorded for the next start and do
// not keep the user signed in.
#pragma once

#include "commands/command_table.h"

namespace quorvel::commands {

void register_sign_out_commands(CommandTable& table);

}  // namespace quorvel::commands
