// The command dispatcher the core runs every page command through: it looks
// the name up in the table of all command groups and runs the command on the
// runtime with the call's arguments, the core's services and the emitter
// towards the page.
//
//   env.command_handler = commands::make_dispatcher(commands::default_deps(runner));
//
// An unknown name is answered "Command {name} not found" (the name as sent).
// The groups' registration lines live in dispatcher.cpp, one per file.
#pragma once

#include <memory>

#include "app/core.h"
#include "commands/command.h"
#include "commands/command_table.h"
#include "platform/command_runner.h"

namespace quorvel::commands {

// The table with every command group put in.
CommandTable make_command_table();

// The dispatcher over `table` (make_command_table() in the program).
app::CommandHandler make_dispatcher(CommandDeps deps, CommandTable table = make_command_table());

// The real pieces of this platform: the OS credential store and the default
// browser opened through `runner`.
CommandDeps default_deps(std::shared_ptr<platform::CommandRunner> runner);

}  // namespace quorvel::commands
