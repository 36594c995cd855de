// Sign-in commands: "login" and "signup" (e-mail and password), and the
// OAuth round trip "start_oauth_flow" / "finish_oauth_flow" through the
// default browser and the quorvel://auth/callback deep link. A sign-in keeps
// the token pair in the credential store and in AppState and the user in
// AppState, and answers the AuthUser {"id", "email"}.
#pragma once

#include "commands/command_table.h"

namespace quorvel::commands {

void register_sign_in_commands(CommandTable& table);

}  // namespace quorvel::commands
