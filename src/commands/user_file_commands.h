// The per-user file commands: the favourite servers, the recent connections
// and the preferences, each a JSON file in the roaming per-user folder
// (app/user_files.h holds the files, their forms and their texts).
//
//   load_favorites, load_recents, load_preferences  never fail: a missing or
//                                                   damaged file answers the
//                                                   empty list or the defaults
//   save_favorites {serverIds}, save_recents {recents}, save_preferences {prefs}
//                                                   null once the file holds
//                                                   exactly that document
//
// Saves of one file run one at a time, and a save overtaken by one sent
// after it writes nothing, so a burst of saves from the page (it saves the
// preferences after every change of a setting) leaves the last one sent on
// disk, not whichever runtime thread got there last. The bonding mode in the
// preferences, which a command of its own also sets, takes the same turn
// (user_file_saves.h): neither loses the other's change, and the mode sent
// last stays.
#pragma once

#include "commands/command_table.h"

namespace quorvel::commands {

void register_user_file_commands(CommandTable& table);

}  // namespace quorvel::commands
