// The ad-block commands of the front end's settings: the switch
// ("enable_adblock", "disable_adblock"), the statistics and their debug
// switch and reset, the filter level and the manual list update, the
// whitelist, and the root certificate (path, installed state, install).
//
// Each takes the lock around the shared AdblockService and holds it until
// its work on the service is done: the write side to start or stop blocking
// or to store the filter level, the read side for everything else, downloads
// and engine rebuilds included. The service keeps its own turns for the
// steps that must not overlap (two list downloads, two whitelist changes).
//
// Settings sent in a row end on the one sent last, whichever command runs
// first: the switch by the order numbers its starts and call-offs carry
// (a start is called off only by a disable sent after it), the filter
// level, the debug switch and each whitelist entry by the value's turn in
// the core's arrival order (app/arrival_order.h).
#pragma once

#include "commands/command_table.h"

namespace quorvel::commands {

void register_adblock_commands(CommandTable& table);

}  // namespace quorvel::commands
