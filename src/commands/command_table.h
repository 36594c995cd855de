// CommandTable: the front end's 42 command names and the command each one
// runs. A new table answers every name with "Not available yet"; each
// command group's file then puts its own commands in with `add`, which takes
// only names of the list below, so the table can never grow a name the
// front end does not know, nor lose one.
//
//   CommandTable table;
//   register_sign_in_commands(table);          // login, signup, ...
//   const Command* login = table.find("login");
//
// Names match byte for byte: "Connect" or "connect " are not "connect".
//
// Adding a command group: a file pair `<group>_commands.{h,cpp}` whose
// header declares `void register_<group>_commands(CommandTable& table);` and
// whose source defines each command as
// `asio::awaitable<app::CommandResult> name(CommandCall& call)` (arguments
// first, through `call.args`, then the services of `call.core`) and adds it
// with `table.add("name", &name)`; then one line in make_command_table()
// (dispatcher.cpp) and the source in src/commands/CMakeLists.txt.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands/command.h"

namespace quorvel::commands {

// Every command the front end may call, in the order of the documented table.
inline constexpr std::array<std::string_view, 42> kCommandNames = {
    "login",
    "signup",
    "start_oauth_flow",
    "finish_oauth_flow",
    "logout",
    "get_auth_state",
    "refresh_auth_token",
    "fetch_servers",
    "get_recommended_server",
    "connect",
    "disconnect",
    "get_connection_status",
    "get_user_location",
    "ping_servers",
    "load_favorites",
    "save_favorites",
    "load_recents",
    "save_recents",
    "load_preferences",
    "save_preferences",
    "get_local_interfaces",
    "get_bonding_status",
    "set_bonding_mode",
    "toggle_channel_enabled",
    "enable_adblock",
    "disable_adblock",
    "get_adblock_status",
    "get_adblock_stats",
    "install_adblock_ca",
    "get_adblock_ca_path",
    "update_adblock_filters",
    "get_adblock_whitelist",
    "add_adblock_whitelist",
    "remove_adblock_whitelist",
    "get_adblock_filter_level",
    "set_adblock_filter_level",
    "set_adblock_debug_logging",
    "get_adblock_debug_logging",
    "reset_adblock_stats",
    "check_for_updates",
    "download_update",
    "install_update",
};

// The answer of a command whose service is not built yet.
inline constexpr std::string_view kNotAvailableText = "Not available yet";

class CommandTable {
 public:
  // Every name of kCommandNames, each answering kNotAvailableText.
  CommandTable();

  // Puts `command` in for `name`. A name outside kCommandNames is a
  // programming error: std::logic_error.
  void add(std::string_view name, Command command);

  // The command for `name`; nullptr for a name that is not in the table.
  const Command* find(std::string_view name) const;

  // Names still answering kNotAvailableText, in table order.
  std::vector<std::string_view> unavailable() const;

 private:
  struct Entry {
    Command command;
    bool available = false;
  };
  std::unordered_map<std::string_view, Entry> entries_;
};

}  // namespace quorvel::commands
