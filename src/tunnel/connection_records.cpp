/*
 * Turns the connection records into JSON. Each to_json builds an ordered_json whose keys keep the
 * order they are set in, and the status one nests the state and info values. Each *_to_json
 * wrapper dumps that value through compact into a single-line text.
 */
#include "tunnel/connection_records.h"

#include <nlohmann/json.hpp>

namespace quorvel::tunnel {

namespace {

// Maps each kind to the lowercase name the front end sees; a value outside the six enumerators
// falls through to "disconnected".
const char* state_name(ConnectionState::Kind kind) {
  switch (kind) {
    case ConnectionState::Kind::Disconnected: return "disconnected";
    case ConnectionState::Kind::Connecting: return "connecting";
    case ConnectionState::Kind::Connected: return "connected";
    case ConnectionState::Kind::Disconnecting: return "disconnecting";
    case ConnectionState::Kind::Reconnecting: return "reconnecting";
    case ConnectionState::Kind::Error: return "error";
  }
  return "disconnected";
}

// Texts from outside (an error message holding OS output) may not be valid
// UTF-8; they are written with U+FFFD rather than failing the whole record.
std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

nlohmann::ordered_json to_json(const ConnectionInfo& info) {
  // Uuids go out through to_string, and an empty path still gives [] rather than null.
  nlohmann::ordered_json relay_path = nlohmann::ordered_json::array();
  for (const Uuid& id : info.relay_path) relay_path.push_back(id.to_string());
  nlohmann::ordered_json dns = nlohmann::ordered_json::array();
  for (const std::string& server : info.dns) dns.push_back(server);

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["session_id"] = info.session_id.to_string();
  out["assigned_ip"] = info.assigned_ip;
  out["server_public_key"] = info.server_public_key;
  out["endpoint"] = info.endpoint;
  out["entry_server"] = backend::to_json(info.entry_server);
  out["exit_server"] = backend::to_json(info.exit_server);
  out["relay_path"] = std::move(relay_path);
  out["dns"] = std::move(dns);
  out["bonding_enabled"] = info.bonding_enabled;
  // An absent token is written as an explicit null, so the key is present in every info object.
  out["bonding_session_token"] =
      info.bonding_session_token ? nlohmann::ordered_json(*info.bonding_session_token) : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json to_json(const ConnectionState& state) {
  // Every kind but Error becomes a bare JSON string such as "connecting"; only Error is an object,
  // {"error":{"message":...}}.
  if (state.kind() != ConnectionState::Kind::Error) return state_name(state.kind());
  nlohmann::ordered_json message = nlohmann::ordered_json::object();
  message["message"] = state.message();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["error"] = std::move(message);
  return out;
}

nlohmann::ordered_json to_json(const ConnectionStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["state"] = to_json(status.state);
  out["info"] = status.info ? to_json(*status.info) : nlohmann::ordered_json(nullptr);
  out["stats"] = status.stats ? nlohmann::ordered_json(*status.stats) : nlohmann::ordered_json(nullptr);
  return out;
}

std::string connection_info_to_json(const ConnectionInfo& info) { return compact(to_json(info)); }

std::string connection_state_to_json(const ConnectionState& state) { return compact(to_json(state)); }

std::string connection_status_to_json(const ConnectionStatus& status) { return compact(to_json(status)); }

}  // namespace quorvel::tunnel
