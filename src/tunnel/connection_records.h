// Connection records: how a VPN connection is described to the rest of the
// program and to the front end. `ConnectionInfo` is the session of the current
// tunnel, `ConnectionState` where the connection stands, `ConnectionStatus`
// the three together as one status reply (the live counters are
// `TrafficStats`, tunnel/traffic_stats.h). Every record is written as compact
// JSON with its keys in a fixed order.
//
//   ConnectionStatus status{.state = ConnectionState::connected(), .info = info, .stats = stats};
//   std::string body = connection_status_to_json(status);
//   // {"state":"connected","info":{"session_id":"...",...},"stats":{"bytes_tx":0,...}}
//
//   connection_state_to_json(ConnectionState::error("Handshake failed"));
//   // {"error":{"message":"Handshake failed"}}
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "backend/records.h"
#include "util/uuid.h"

#include "tunnel/traffic_stats.h"

namespace quorvel::tunnel {

// The session of the current tunnel, as the connect command returns it.
struct ConnectionInfo {
  Uuid session_id;
  std::string assigned_ip;
  std::string server_public_key;  // as the client configuration gives it (base64)
  std::string endpoint;           // as the client configuration gives it ("ip:port")
  backend::ServerSummary entry_server;
  backend::ServerSummary exit_server;
  std::vector<Uuid> relay_path;   // may be empty
  std::vector<std::string> dns;
  bool bonding_enabled = false;
  std::optional<std::string> bonding_session_token;

  bool operator==(const ConnectionInfo&) const = default;
};

// Where the connection stands. Only the error state carries data.
class ConnectionState {
 public:
  enum class Kind { Disconnected, Connecting, Connected, Disconnecting, Reconnecting, Error };

  ConnectionState() = default;  // disconnected
  static ConnectionState disconnected() { return ConnectionState(Kind::Disconnected, {}); }
  static ConnectionState connecting() { return ConnectionState(Kind::Connecting, {}); }
  static ConnectionState connected() { return ConnectionState(Kind::Connected, {}); }
  static ConnectionState disconnecting() { return ConnectionState(Kind::Disconnecting, {}); }
  static ConnectionState reconnecting() { return ConnectionState(Kind::Reconnecting, {}); }
  static ConnectionState error(std::string message) { return ConnectionState(Kind::Error, std::move(message)); }

  Kind kind() const { return kind_; }
  // The error's message; empty for the other states.
  const std::string& message() const { return message_; }

  bool operator==(const ConnectionState&) const = default;

 private:
  ConnectionState(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_ = Kind::Disconnected;
  std::string message_;
};

// The reply of the connection-status command.
struct ConnectionStatus {
  ConnectionState state;
  std::optional<ConnectionInfo> info;   // null when there is no session
  std::optional<TrafficStats> stats;    // null unless connected
};

// JSON values, for records that embed these ones.
nlohmann::ordered_json to_json(const ConnectionInfo& info);
nlohmann::ordered_json to_json(const ConnectionState& state);
nlohmann::ordered_json to_json(const ConnectionStatus& status);

// Compact JSON texts (no whitespace), keys in their documented order.
std::string connection_info_to_json(const ConnectionInfo& info);
std::string connection_state_to_json(const ConnectionState& state);
std::string connection_status_to_json(const ConnectionStatus& status);

}  // namespace quorvel::tunnel
