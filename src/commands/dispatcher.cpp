/*
 * Builds the program's command table from every command group, and wraps a table and its
 * dependencies in the coroutine handler the core calls for each command. The handler looks the
 * name up and answers an unknown one with an error that repeats the name as sent. Otherwise it
 * builds a CommandCall from the arguments, the context's core, events and arrival and the shared
 * dependencies, then awaits the command. default_deps fills the dependencies with the platform
 * credential store, a browser opener that goes through the given runner, and the platform updater.
 */
#include "commands/dispatcher.h"

#include "commands/adblock_commands.h"
#include "commands/auth_state_commands.h"
#include "commands/network_commands.h"
#include "commands/sign_in_commands.h"
#include "commands/sign_out_commands.h"
#include "commands/user_file_commands.h"
#include "commands/update_commands.h"
#include "platform/open_url.h"

namespace quorvel::commands {

CommandTable make_command_table() {
  CommandTable table;
  // One line per command group; a group's file puts its own names in.
  register_sign_in_commands(table);
  register_auth_state_commands(table);
  register_sign_out_commands(table);
  register_network_commands(table);
  register_user_file_commands(table);
  register_adblock_commands(table);
  register_update_commands(table);
  return table;
}

app::CommandHandler make_dispatcher(CommandDeps deps, CommandTable table) {
  struct Shared {
    CommandDeps deps;
    CommandTable table;
  };
  // Deps and table live in one const shared block, so every copy of the returned handler shares
  // them without copying the table, and no call can change them.
  auto shared = std::make_shared<const Shared>(Shared{std::move(deps), std::move(table)});
  return [shared](std::string name, nlohmann::ordered_json args,
                  app::CommandContext& context) -> boost::asio::awaitable<app::CommandResult> {
    // The frame keeps its own reference: the handler may be copied or
    // replaced while the command runs.
    auto held = shared;
    const Command* command = held->table.find(name);
    if (!command) co_return AppError::other("Command " + name + " not found");
    CommandCall call{name, Arguments(name, std::move(args)), context.core, context.events, held->deps,
                     context.arrival};
    co_return co_await (*command)(call);
  };
}

CommandDeps default_deps(std::shared_ptr<platform::CommandRunner> runner) {
  CommandDeps deps;
  deps.credentials = platform::make_credential_store();
  deps.open_browser = [runner](const std::string& url) { return platform::open_url(*runner, url); };
  deps.updater = platform_updater();
  return deps;
}

}  // namespace quorvel::commands
