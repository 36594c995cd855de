// SupabaseClient: the program's one client of the operator's hosted backend
// (authentication, the two REST tables and the client-configuration function).
//
//   backend::SupabaseClient client(backend::default_base_url(), backend::default_anon_key());
//   Result<AuthResponse> auth = co_await client.sign_in_with_password(email, password);
//   Result<std::vector<RelayServer>> servers = co_await client.list_servers(auth->access_token);
//
// The client keeps no tokens and no state of its own: callers pass the access
// token to each call. It is built once, never fails to build and is used
// without a lock by any number of concurrent calls. Requests run on the
// blocking pool over one shared connection pool; nothing blocks the caller's
// executor. Base URL and public API key are build settings
// (QUORVEL_BACKEND_URL, QUORVEL_BACKEND_ANON_KEY).
//
// Errors: transport failures are AppError::Network; authentication refusals
// are AppError::Auth, except that the token refresh and the user lookup
// count only 400, 401 and 403 as a refusal of the token: another failure
// status (5xx, 429) and a reply that does not read (a refresh with empty
// tokens included) are AppError::Network, so that an outage never ends a
// sign-in. The server list and the client configuration report status 401
// as AppError::Unauthorized (the caller refreshes the token once and
// repeats), their other refusals as AppError::Network; the session updates
// log every refusal and succeed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/records.h"
#include "util/http_client.h"
#include "util/result.h"
#include "util/uuid.h"

namespace quorvel::backend {

// The three values that start an OAuth sign-in.
struct OAuthStart {
  std::string authorize_url;
  std::string code_challenge;
  std::string code_verifier;
};

// The build settings.
const std::string& default_base_url();
const std::string& default_anon_key();

class SupabaseClient {
 public:
  // A trailing "/" of `base_url` is dropped. `http_options` keeps its
  // defaults in the program (15 s per request, 10 s to connect); tests use it
  // to trust their own CA or to shorten the timeouts.
  SupabaseClient(std::string base_url, std::string anon_key, HttpClientOptions http_options = {});
  ~SupabaseClient();
  SupabaseClient(const SupabaseClient&) = delete;
  SupabaseClient& operator=(const SupabaseClient&) = delete;

  const std::string& base_url() const { return base_url_; }
  const std::string& anon_key() const { return anon_key_; }

  // Authentication.
  boost::asio::awaitable<Result<AuthResponse>> sign_up(std::string email, std::string password) const;
  boost::asio::awaitable<Result<AuthResponse>> sign_in_with_password(std::string email, std::string password) const;
  boost::asio::awaitable<Result<AuthResponse>> exchange_code(std::string auth_code, std::string code_verifier) const;
  boost::asio::awaitable<Result<RefreshResponse>> refresh_session(std::string refresh_token) const;
  boost::asio::awaitable<Result<AuthUser>> get_user(std::string access_token) const;

  // The authorize URL for `provider` ("google", "apple") with a fresh PKCE
  // verifier and its challenge. Sends nothing.
  Result<OAuthStart> oauth_authorize_url(std::string_view provider) const;

  // Relay directory and client configuration.
  boost::asio::awaitable<Result<std::vector<RelayServer>>> list_servers(std::string access_token) const;
  // The reply is returned as parsed, whatever JSON value it is.
  boost::asio::awaitable<Result<nlohmann::ordered_json>> generate_client_config(
      std::string access_token, std::string client_public_key, std::optional<Uuid> entry_server_id,
      std::optional<Uuid> exit_server_id, std::optional<std::string> bonding_mode) const;

  // Session rows. A refusal (401 included) is logged and counts as success.
  // A nonzero `limit` bounds the whole request (connect, send, answer) in
  // place of the client's timeouts.
  boost::asio::awaitable<Status> heartbeat_session(std::string access_token, Uuid session_id) const;
  boost::asio::awaitable<Status> terminate_session(std::string access_token, Uuid session_id,
                                                   std::chrono::milliseconds limit = {}) const;
  // The same with the session id as the backend gave it: it must read as a
  // UUID (else AppError::Other "Invalid session id"), since it goes into a
  // query string.
  boost::asio::awaitable<Status> heartbeat_session(std::string access_token, std::string session_id) const;
  boost::asio::awaitable<Status> terminate_session(std::string access_token, std::string session_id) const;

 private:
  // Every call goes through here: the backend is reached over https (plain
  // http only to this machine) and never redirects to another origin, so
  // no redirect is followed that leaves it.
  boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request) const;

  std::string base_url_;
  std::string anon_key_;
  std::unique_ptr<HttpClient> http_client_;
};

}  // namespace quorvel::backend
