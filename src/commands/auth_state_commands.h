// Sign-in state commands: "get_auth_state" answers the signed-in user (or
// null), rebuilding the sign-in from the stored token pair after a start;
// "refresh_auth_token" renews the pair on the front end's request and checks
// it. Only the backend's refusal ends a sign-in (stored tokens deleted, or
// "force-logout" sent); when the backend cannot be reached the sign-in is
// kept and the command fails with that network error.
#pragma once

#include "commands/command_table.h"

namespace quorvel::commands {

void register_auth_state_commands(CommandTable& table);

}  // namespace quorvel::commands
