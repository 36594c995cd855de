// The network command group in the command table: connect, disconnect and
// the connection status; the server list and its recommendation; latency
// and location; the bonding status and controls and the interface list.
//
//   CommandTable table;
//   register_network_commands(table);   // "connect", "ping_servers", ...
#pragma once

#include "commands/command.h"
#include "commands/command_services.h"
#include "commands/command_table.h"

namespace quorvel::commands {

// The services of one call: the core's, the command layer's credential
// store and heartbeat pause, and the call's emitter.
CommandServices services_of(CommandCall& call);

void register_network_commands(CommandTable& table);

}  // namespace quorvel::commands
