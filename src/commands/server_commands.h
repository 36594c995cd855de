// The server list commands: `fetch_servers` loads the relay directory with
// the user's access token (renewed once when the backend refuses it) and
// keeps a copy in AppState; `get_recommended_server` picks, from that copy,
// the online server with the lowest load, without any network traffic.
//
//   CommandResult servers = co_await fetch_servers(services);   // [RelayServer, ...]
//   CommandResult best = co_await get_recommended_server(services);  // RelayServer or null
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <vector>

#include "app/core.h"
#include "backend/records.h"
#include "commands/command_services.h"

namespace quorvel::commands {

// current_clients * 100 / max_clients, truncated toward zero, in 64-bit
// arithmetic so that no client count overflows; 100 when max_clients < 1.
std::int64_t server_load(const backend::RelayServer& server);

// The first "online" server (exact text) of lowest load; ties keep the
// earlier one.
std::optional<backend::RelayServer> recommended_server(const std::vector<backend::RelayServer>& servers);

boost::asio::awaitable<app::CommandResult> fetch_servers(const CommandServices& services);
boost::asio::awaitable<app::CommandResult> get_recommended_server(const CommandServices& services);

}  // namespace quorvel::commands
