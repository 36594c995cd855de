/*
 * Binds the network command names to adapters that read each command's arguments, return a bad
 * argument as the call's error before any service runs, and forward to the command functions. The
 * services for each call come from services_of, which gathers the core's parts, the call's
 * dependencies, its arrival and its emitter into one CommandServices. register_network_commands
 * adds all eleven names to the table.
 */
#include "commands/network_commands.h"

#include "commands/bonding_commands.h"
#include "commands/connection_commands.h"
#include "commands/location_commands.h"
#include "commands/server_commands.h"

namespace quorvel::commands {

namespace asio = boost::asio;

namespace {

// Both ids are read before connecting, and the first failed read is returned, so the exit id is
// checked only once the entry id has parsed.
asio::awaitable<app::CommandResult> connect_command(CommandCall& call) {
  auto entry = call.args.optional_uuid("entryServerId");
  if (!entry) co_return entry.error();
  auto exit = call.args.optional_uuid("exitServerId");
  if (!exit) co_return exit.error();
  co_return co_await connect(services_of(call), *entry, *exit);
}

asio::awaitable<app::CommandResult> disconnect_command(CommandCall& call) {
  co_return co_await disconnect(services_of(call));
}

asio::awaitable<app::CommandResult> connection_status_command(CommandCall& call) {
  co_return co_await get_connection_status(services_of(call));
}

asio::awaitable<app::CommandResult> fetch_servers_command(CommandCall& call) {
  co_return co_await fetch_servers(services_of(call));
}

asio::awaitable<app::CommandResult> recommended_server_command(CommandCall& call) {
  co_return co_await get_recommended_server(services_of(call));
}

asio::awaitable<app::CommandResult> ping_servers_command(CommandCall& call) {
  co_return co_await ping_servers(services_of(call));
}

// The call is ignored: each invocation reads the build-time service addresses afresh.
asio::awaitable<app::CommandResult> user_location_command(CommandCall&) {
  co_return co_await get_user_location(GeolocationServices::defaults());
}

// Answers without suspending; the coroutine form only matches the table's handler type.
asio::awaitable<app::CommandResult> local_interfaces_command(CommandCall&) { co_return get_local_interfaces(); }

asio::awaitable<app::CommandResult> bonding_status_command(CommandCall& call) {
  co_return co_await get_bonding_status(services_of(call));
}

asio::awaitable<app::CommandResult> bonding_mode_command(CommandCall& call) {
  auto mode = call.args.text("mode");
  if (!mode) co_return mode.error();
  co_return co_await set_bonding_mode(services_of(call), *mode);
}

// channelId is read before enabled, so a bad channel is the error reported when both are bad.
asio::awaitable<app::CommandResult> toggle_channel_command(CommandCall& call) {
  auto channel = call.args.u16("channelId");
  if (!channel) co_return channel.error();
  auto enabled = call.args.boolean("enabled");
  if (!enabled) co_return enabled.error();
  co_return co_await toggle_channel_enabled(services_of(call), *channel, *enabled);
}

}  // namespace

// events holds the address of the call's emitter, so the returned services must not be used after
// the call is gone.
CommandServices services_of(CommandCall& call) {
  return CommandServices{.supabase = call.core.supabase(),
                         .app_state = call.core.app_state(),
                         .tunnel = call.core.tunnel(),
                         .credentials = call.deps.credentials,
                         .folders = call.core.platform().folders,
                         .arrival_order = call.core.arrival_order(),
                         .arrival = call.arrival,
                         .events = &call.events,
                         .heartbeat_interval = call.deps.heartbeat_interval};
}

// Each name is the string a caller sends; registering all eleven here makes them reachable through
// the table.
void register_network_commands(CommandTable& table) {
  table.add("connect", &connect_command);
  table.add("disconnect", &disconnect_command);
  table.add("get_connection_status", &connection_status_command);
  table.add("fetch_servers", &fetch_servers_command);
  table.add("get_recommended_server", &recommended_server_command);
  table.add("ping_servers", &ping_servers_command);
  table.add("get_user_location", &user_location_command);
  table.add("get_local_interfaces", &local_interfaces_command);
  table.add("get_bonding_status", &bonding_status_command);
  table.add("set_bonding_mode", &bonding_mode_command);
  table.add("toggle_channel_enabled", &toggle_channel_command);
}

}  // namespace quorvel::commands
