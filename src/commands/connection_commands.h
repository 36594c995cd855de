// The connection commands: `connect` brings the VPN up from a client
// configuration the backend generates for this machine's WireGuard key,
// `disconnect` takes it down, `get_connection_status` reports where the
// connection stands with the live traffic counters. Each change of state is
// announced to the page as "connection-state-changed".
//
//   CommandResult info = co_await connect(services, entry_id, std::nullopt);
//   // events: "connecting", then "connected" once the relay answered the
//   // tunnel's first handshake (or an error state; a relay silent for
//   // tunnel::kFirstHandshakeLimit fails with "Tunnel error: The server did
//   // not answer. Try another server.")
//   CommandResult status = co_await get_connection_status(services);
//   CommandResult done = co_await disconnect(services);   // "disconnecting", "disconnected"
//
// disconnect ends the tunnel the one way every tunnel ends
// (app/tunnel_ending.h): after "disconnecting" the page always hears the
// state that stands, then the answer: null, "Not connected" when nothing was
// up (the state that stands is then the error the tunnel ended in, or
// "disconnected"), or the failure of routes that could not be removed (the
// tunnel is down all the same; they stay recorded for the next start). A
// second disconnect while the first stops a connect answers as the first.
//
// connect refuses at once, before any event, while a tunnel is up or another
// connect is under way ("Already connected"). Every failure after
// "connecting" leaves the error state in AppState as well as on the page, so
// the state never stays "connecting"; a failure after the backend created a
// session for the attempt ends that session again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core.h"
#include "backend/records.h"
#include "commands/command_services.h"
#include "tunnel/connection_records.h"
#include "util/result.h"
#include "util/uuid.h"

namespace quorvel::commands {

// The aggregator's port when the configuration names none (or an unusable one).
inline constexpr std::uint16_t kDefaultBondingPort = 51830;

// A client configuration as connect reads it from the backend's reply.
struct ClientConfig {
  boost::asio::ip::address_v4 assigned_ip;
  std::string server_public_key_text;  // as received
  std::array<std::uint8_t, 32> server_public_key{};
  std::string endpoint_text;           // as received
  boost::asio::ip::address endpoint_address;
  std::uint16_t endpoint_port = 0;
  std::vector<std::string> dns;
  Uuid session_id;                     // random when the reply has none
  std::optional<std::string> bonding_session_token;
  std::optional<std::uint16_t> bonding_port;  // absent unless 0..65535
  backend::ServerSummary entry_server;
  backend::ServerSummary exit_server;
  std::vector<Uuid> relay_path;
};

// Reads the reply in a fixed order and fails (AppError::Network) at the
// first problem: "Missing assigned_ip in response", "Invalid assigned_ip:
// {}", "Missing server public_key in response", "Missing endpoint in
// response", "Invalid endpoint: {}", "Invalid server public key: {}",
// "Server public key must be 32 bytes".
Result<ClientConfig> read_client_config(const nlohmann::ordered_json& reply);
// The session the backend created for a reply, when it names one.
std::optional<Uuid> reply_session_id(const nlohmann::ordered_json& reply);

// Never fail: missing or ill-typed fields take "unknown", "??" or the nil UUID.
backend::ServerSummary parse_server_summary(const nlohmann::ordered_json& value);
std::vector<Uuid> parse_uuid_list(const nlohmann::ordered_json& value);

// "connection-state-changed" with the state as payload.
void emit_connection_state(app::EventEmitter& events, const tunnel::ConnectionState& state);

// The commands. Results are the commands' JSON answers.
boost::asio::awaitable<app::CommandResult> connect(const CommandServices& services, std::optional<Uuid> entry_server_id,
                                                   std::optional<Uuid> exit_server_id);
boost::asio::awaitable<app::CommandResult> disconnect(const CommandServices& services);
boost::asio::awaitable<app::CommandResult> get_connection_status(const CommandServices& services);

}  // namespace quorvel::commands
