// Records exchanged with the hosted backend and handed on to the front end:
// the signed-in user, token pairs, relay servers, the short server summary of
// a connection and latency probe results.
//
//   Result<std::vector<RelayServer>> servers = parse_relay_servers(body);
//   nlohmann::ordered_json j = to_json((*servers)[0]);   // keys in record order
//
// Every `to_json` writes the keys in the order the fields are declared here,
// UUIDs in lower-case hyphenated form. The `parse_*` readers are strict: every
// listed key is required, keys not listed are ignored, a duplicate key, a null
// or a value of another type fails with a short description of the fault.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/uuid.h"

namespace quorvel::backend {

// The user an access token belongs to.
struct AuthUser {
  Uuid id;
  std::string email;
  friend bool operator==(const AuthUser&, const AuthUser&) = default;
};

// An access token with the refresh token that renews it. Also the reply of a
// token refresh and what the credential store keeps.
struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  friend bool operator==(const TokenPair&, const TokenPair&) = default;
};
using RefreshResponse = TokenPair;

// Reply of sign-up, password sign-in and the PKCE code exchange.
struct AuthResponse {
  std::string access_token;
  std::string refresh_token;
  AuthUser user;
  friend bool operator==(const AuthResponse&, const AuthResponse&) = default;
};

// One row of the relay-server directory.
struct RelayServer {
  Uuid id;
  std::string hostname;
  std::string region;
  std::string city;
  std::string country_code;
  std::string public_ip;
  std::int32_t wireguard_port = 0;
  std::int32_t quic_port = 0;
  std::int32_t current_clients = 0;
  std::int32_t max_clients = 0;
  std::string status;
  double latitude = 0;
  double longitude = 0;
  friend bool operator==(const RelayServer&, const RelayServer&) = default;
};

// The short description of a server inside a connection session (only
// written, never read). Note: city before region.
struct ServerSummary {
  Uuid id;
  std::string hostname;
  std::string city;
  std::string region;
  std::string country_code;
  friend bool operator==(const ServerSummary&, const ServerSummary&) = default;
};

// One latency probe result.
struct LatencyResult {
  Uuid server_id;
  std::uint64_t latency_ms = 0;
  friend bool operator==(const LatencyResult&, const LatencyResult&) = default;
};

nlohmann::ordered_json to_json(const AuthUser& user);
nlohmann::ordered_json to_json(const TokenPair& tokens);
nlohmann::ordered_json to_json(const AuthResponse& response);
nlohmann::ordered_json to_json(const RelayServer& server);
nlohmann::ordered_json to_json(const ServerSummary& summary);
nlohmann::ordered_json to_json(const LatencyResult& result);
nlohmann::ordered_json to_json(const std::vector<RelayServer>& servers);

// Strict readers from JSON text. The error is AppError::Other whose text
// describes the fault ("missing field `user`", "invalid type: null, expected
// a string", ...); callers put that text into their own messages.
Result<AuthUser> parse_auth_user(std::string_view json_text);
Result<AuthResponse> parse_auth_response(std::string_view json_text);
Result<TokenPair> parse_token_pair(std::string_view json_text);
Result<RelayServer> parse_relay_server(std::string_view json_text);
Result<std::vector<RelayServer>> parse_relay_servers(std::string_view json_text);

// The same readers over an already parsed value (duplicate keys can no longer
// be seen there; the text readers reject them).
Result<AuthUser> auth_user_from_json(const nlohmann::ordered_json& value);
Result<RelayServer> relay_server_from_json(const nlohmann::ordered_json& value);

}  // namespace quorvel::backend
