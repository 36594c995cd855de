/*
 * Serves the relay-server list: fetch_servers downloads it with the session token through
 * with_session_refresh and replaces AppState's server_cache, and get_recommended_server reads only
 * that cache to pick the least-loaded online server. The recommendation therefore reflects the
 * last successful fetch.
 */
#include "commands/server_commands.h"

#include <nlohmann/json.hpp>

#include "commands/session_tokens.h"

namespace quorvel::commands {

namespace asio = boost::asio;

std::int64_t server_load(const backend::RelayServer& server) {
  // Zero or negative capacity counts as full, so such a server ties with one at exactly 100.
  if (server.max_clients < 1) return 100;
  // The widening happens before the multiply: 3 of 7 gives 300 / 7 = 42.
  return static_cast<std::int64_t>(server.current_clients) * 100 / server.max_clients;
}

std::optional<backend::RelayServer> recommended_server(const std::vector<backend::RelayServer>& servers) {
  const backend::RelayServer* best = nullptr;
  // Never compared before being set, because !best short-circuits on the first online server.
  std::int64_t best_load = 0;
  for (const auto& server : servers) {
    if (server.status != "online") continue;
    const std::int64_t load = server_load(server);
    // Strict less-than keeps the earlier server on equal loads.
    if (!best || load < best_load) {
      best = &server;
      best_load = load;
    }
  }
  if (!best) return std::nullopt;
  // Copied out, because best points into the caller's vector.
  return *best;
}

asio::awaitable<app::CommandResult> fetch_servers(const CommandServices& services) {
  auto token = co_await get_session_tokens(*services.app_state, *services.credentials);
  if (!token) co_return std::move(token).error();
  const auto& supabase = *services.supabase;
  SessionRequest<std::vector<backend::RelayServer>> list = [&supabase](std::string access_token) {
    return supabase.list_servers(std::move(access_token));
  };
  SessionAccess access{supabase, *services.app_state, *services.credentials, *services.events};
  auto servers = co_await with_session_refresh(access, *token, list);
  if (!servers) co_return std::move(servers).error();
  {
    auto app = co_await services.app_state->write();
    // The cache is replaced only after a successful fetch; a failure leaves the old list in place.
    app->server_cache = *servers;
  }
  co_return backend::to_json(*servers);
}

asio::awaitable<app::CommandResult> get_recommended_server(const CommandServices& services) {
  std::optional<backend::RelayServer> best;
  {
    auto app = co_await services.app_state->read();
    best = recommended_server(app->server_cache);
  }
  // No online server in the cache yields JSON null.
  if (!best) co_return nlohmann::ordered_json(nullptr);
  co_return backend::to_json(*best);
}

}  // namespace quorvel::commands
