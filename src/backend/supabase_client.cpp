/*
 * Talks to the hosted backend's auth, REST and function endpoints. Each public method fills a
 * Call, turns it into an HttpRequest with build_request, and sends it through send, which requires
 * HTTPS for any host that is not loopback and turns off cross-origin redirects. The reply is
 * judged by its status first, then by any failure to read the body, then by parsing. Token refresh
 * and user lookup report 400, 401 and 403 as auth errors and other failures as network errors, so
 * a stored sign-in outlives an outage. Heartbeat and termination log HTTP refusals but still
 * report success.
 */
#include "backend/supabase_client.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include "backend/json_text.h"
#include "backend/pkce.h"
#include "backend/session_timestamp.h"
#include "util/json.h"
#include "util/log.h"

namespace quorvel::backend {
namespace {

using nlohmann::ordered_json;

const log::Logger kLog{"quorvel_client_lib::supabase"};

constexpr std::string_view kRedirectUrl = "quorvel://auth/callback";
// Selects exactly the thirteen columns that the strict RelayServer reader requires; dropping one
// would fail every row with a missing field. Only online and degraded servers are listed, sorted
// by region and then by city.
constexpr std::string_view kServersPath =
    "/rest/v1/relay_servers?select=id,hostname,region,city,country_code,public_ip,wireguard_port,quic_port,"
    "current_clients,max_clients,status,latitude,longitude&status=in.(online,degraded)&order=region,city";

// Any 2xx status counts as success.
bool success(long status) { return status >= 200 && status <= 299; }

// The body as message text: empty when it could not be read whole.
std::string body_text(const HttpResponse& r) { return r.body_error ? std::string() : r.body; }

// The body is logged as an empty text when it could not be read whole.
void log_refusal(std::string_view message, const std::string& session_id, const HttpResponse& r) {
  kLog.warn(message, {{"session_id", session_id}, {"status", http_status_text(r.status)}, {"body", body_text(r)}});
}

void log_terminated(const std::string& session_id) {
  kLog.info("Session terminated in database", {{"session_id", session_id}});
}

// "{status text}): {body}" tail of a refusal message.
std::string refusal(const HttpResponse& r) { return http_status_text(r.status) + "): " + body_text(r); }

// The backend refused the token itself (bad request, expired, forbidden).
// Any other failure status (5xx, 429, an unexpected 404) is an outage: the
// sign-in is kept for when the backend is back.
bool refuses_token(long status) { return status == 400 || status == 401 || status == 403; }

// Callers fill the members positionally, so their order matters. Without a bearer, only the apikey
// header authenticates the call. A body also adds the JSON Content-Type, and prefer_minimal asks
// for no row body in the reply.
struct Call {
  std::string method;
  std::string path;
  std::optional<std::string> bearer;
  std::optional<std::string> body;
  bool prefer_minimal = false;
};

// The JSON text of a request body. A text member that is not UTF-8 (a
// token from a damaged store entry) cannot be written: the request cannot be
// formed, like one with an invalid header value.
Result<std::string> body_text_of(const ordered_json& body) {
  auto text = json::write_compact(body);
  // A body that cannot be written is reported as a network error, before any request is sent.
  if (!text) return AppError::network("builder error: " + text.error().text());
  return std::move(*text);
}

ordered_json credentials_body(const std::string& email, const std::string& password) {
  ordered_json j = ordered_json::object();
  j["email"] = email;
  j["password"] = password;
  return j;
}

// The loosely read sign-up reply: absent members take defaults, never fail.
AuthResponse read_sign_up_reply(const ordered_json& reply, const std::string& sent_email) {
  AuthResponse out;
  auto text_member = [](const ordered_json& obj, const char* key) -> std::optional<std::string> {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  out.access_token = text_member(reply, "access_token").value_or("");
  out.refresh_token = text_member(reply, "refresh_token").value_or("");
  // When the reply has no `user` member, id and email are looked for on the reply itself; a reply
  // that is not an object gives all defaults.
  const ordered_json* user = &reply;
  if (reply.is_object()) {
    if (auto it = reply.find("user"); it != reply.end()) user = &*it;
  }
  if (auto id = text_member(*user, "id")) {
    // An id that does not parse leaves the default Uuid in place.
    if (auto parsed = Uuid::parse(*id)) out.user.id = *parsed;
  }
  // With no email in the reply, the address that was sent is used.
  out.user.email = text_member(*user, "email").value_or(sent_email);
  return out;
}

}  // namespace

SupabaseClient::SupabaseClient(std::string base_url, std::string anon_key, HttpClientOptions http_options)
    : base_url_(std::move(base_url)), anon_key_(std::move(anon_key)) {
  if (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  http_client_ = std::make_unique<HttpClient>(std::move(http_options));
}

SupabaseClient::~SupabaseClient() = default;

boost::asio::awaitable<Result<HttpResponse>> SupabaseClient::send(HttpRequest request) const {
  // Checked before anything is sent, so the key and the token never go over plain HTTP to a host
  // that is not loopback.
  if (auto secure = require_https_unless_loopback(request.url); !secure) co_return secure.error();
  // Forced off whatever the caller set.
  request.follow_cross_origin_redirects = false;
  Result<HttpResponse> response = co_await http_client_->send(std::move(request));
  co_return response;
}

namespace {

HttpRequest build_request(const std::string& base_url, const std::string& anon_key, Call call) {
  HttpRequest req;
  req.method = std::move(call.method);
  // The path carries its own query string; the base URL is joined to it as is.
  req.url = base_url + call.path;
  req.headers.emplace_back("apikey", anon_key);
  if (call.bearer) req.headers.emplace_back("Authorization", "Bearer " + *call.bearer);
  if (call.body) req.headers.emplace_back("Content-Type", "application/json");
  if (call.prefer_minimal) req.headers.emplace_back("Prefer", "return=minimal");
  if (call.body) req.body = std::move(*call.body);
  // The key and the user's token belong to the backend's origin only.
  req.origin_bound_headers = {"apikey", "Authorization"};
  // A reply is judged by its status first; a body that breaks off is then an
  // empty body text (refusals) or a parse failure (successes).
  req.body_failure_in_response = true;
  return req;
}

}  // namespace

// Unlike sign-in, the reply only has to be JSON: read_sign_up_reply never fails, so a reply
// without tokens yields empty tokens and the user's id may stay default.
boost::asio::awaitable<Result<AuthResponse>> SupabaseClient::sign_up(std::string email, std::string password) const {
  auto body = body_text_of(credentials_body(email, password));
  if (!body) co_return body.error();
  HttpRequest request =
      build_request(base_url_, anon_key_, {"POST", "/auth/v1/signup", std::nullopt, std::move(*body)});
  auto resp = co_await send(std::move(request));
  if (!resp) co_return resp.error();
  // The opening parenthesis is closed by the tail that refusal() returns, giving "Signup failed
  // (<status text>): <body>".
  if (!success(resp->status)) co_return AppError::auth("Signup failed (" + refusal(*resp));
  if (resp->body_error) co_return AppError::auth("Failed to parse signup response: " + *resp->body_error);
  auto reply = parse_json_text(resp->body, false);
  if (!reply) co_return AppError::auth("Failed to parse signup response: " + reply.error().text());
  co_return read_sign_up_reply(*reply, email);
}

boost::asio::awaitable<Result<AuthResponse>> SupabaseClient::sign_in_with_password(std::string email,
                                                                                   std::string password) const {
  auto body = body_text_of(credentials_body(email, password));
  if (!body) co_return body.error();
  HttpRequest request = build_request(base_url_, anon_key_,
                                      {"POST", "/auth/v1/token?grant_type=password", std::nullopt, std::move(*body)});
  auto resp = co_await send(std::move(request));
  if (!resp) co_return resp.error();
  // Sign-in, unlike sign-up, reads its reply strictly: a missing member or a wrong type fails the
  // call.
  if (!success(resp->status)) co_return AppError::auth("Login failed (" + refusal(*resp));
  if (resp->body_error) co_return AppError::auth("Failed to parse auth response: " + *resp->body_error);
  auto parsed = parse_auth_response(resp->body);
  if (!parsed) co_return AppError::auth("Failed to parse auth response: " + parsed.error().text());
  co_return std::move(*parsed);
}

boost::asio::awaitable<Result<AuthResponse>> SupabaseClient::exchange_code(std::string auth_code,
                                                                           std::string code_verifier) const {
  ordered_json body = ordered_json::object();
  // The grant type is sent both in the body and in the query string.
  body["grant_type"] = "pkce";
  body["auth_code"] = auth_code;
  body["code_verifier"] = code_verifier;
  auto text = body_text_of(body);
  if (!text) co_return text.error();
  HttpRequest request =
      build_request(base_url_, anon_key_, {"POST", "/auth/v1/token?grant_type=pkce", std::nullopt, std::move(*text)});
  auto resp = co_await send(std::move(request));
  if (!resp) co_return resp.error();
  if (!success(resp->status)) co_return AppError::auth("PKCE Exchange failed (" + refusal(*resp));
  if (resp->body_error) co_return AppError::auth("Failed to parse PKCE response: " + *resp->body_error);
  auto parsed = parse_auth_response(resp->body);
  if (!parsed) co_return AppError::auth("Failed to parse PKCE response: " + parsed.error().text());
  co_return std::move(*parsed);
}

boost::asio::awaitable<Result<RefreshResponse>> SupabaseClient::refresh_session(std::string refresh_token) const {
  ordered_json body = ordered_json::object();
  body["refresh_token"] = refresh_token;
  auto text = body_text_of(body);
  if (!text) co_return text.error();
  HttpRequest request = build_request(
      base_url_, anon_key_, {"POST", "/auth/v1/token?grant_type=refresh_token", std::nullopt, std::move(*text)});
  auto resp = co_await send(std::move(request));
  if (!resp) co_return resp.error();
  // Only 400, 401 and 403 reject the refresh token itself; 5xx, 429 and other statuses are network
  // errors so that the caller keeps the sign-in.
  if (!success(resp->status)) {
    std::string message = "Token refresh failed (" + refusal(*resp);
    if (refuses_token(resp->status)) co_return AppError::auth(std::move(message));
    co_return AppError::network(std::move(message));
  }
  // A reply that does not read is no refusal of the token: nothing is
  // stored and the sign-in stays.
  if (resp->body_error) co_return AppError::network("Failed to parse refresh response: " + *resp->body_error);
  auto parsed = parse_token_pair(resp->body);
  if (!parsed) co_return AppError::network("Failed to parse refresh response: " + parsed.error().text());
  // Empty tokens count as an unreadable reply, so an empty token is never handed on to be stored.
  if (parsed->access_token.empty()) co_return AppError::network("Failed to parse refresh response: empty access_token");
  if (parsed->refresh_token.empty()) {
    co_return AppError::network("Failed to parse refresh response: empty refresh_token");
  }
  co_return std::move(*parsed);
}

boost::asio::awaitable<Result<AuthUser>> SupabaseClient::get_user(std::string access_token) const {
  HttpRequest request =
      build_request(base_url_, anon_key_, {"GET", "/auth/v1/user", std::move(access_token), std::nullopt});
  auto resp = co_await send(std::move(request));
  if (!resp) co_return resp.error();
  // Checked before success, so 400, 401 and 403 give a fixed auth message without the body, and
  // any other failure status gives a network error.
  if (refuses_token(resp->status)) co_return AppError::auth("Invalid or expired token");
  if (!success(resp->status)) co_return AppError::network("User lookup failed (" + refusal(*resp));
  if (resp->body_error) co_return AppError::network("Failed to parse user response: " + *resp->body_error);
  auto parsed = parse_auth_user(resp->body);
  if (!parsed) co_return AppError::network("Failed to parse user response: " + parsed.error().text());
  co_return std::move(*parsed);
}

// Builds the URL locally, without a request. A new verifier and its S256 challenge are made on
// every call, and the caller must keep the verifier for exchange_code. The endpoint is passed
// through libcurl's URL parser, so a malformed base URL fails here; on both paths the handle is
// cleaned up, and the text libcurl allocates is freed with curl_free.
Result<OAuthStart> SupabaseClient::oauth_authorize_url(std::string_view provider) const {
  OAuthStart out;
  out.code_verifier = generate_code_verifier(secure_random_bytes, 64);
  out.code_challenge = code_challenge_s256(out.code_verifier);

  const std::string endpoint = base_url_ + "/auth/v1/authorize";
  CURLU* url = curl_url();
  if (!url) return AppError::auth("Failed to parse authorize URL: out of memory");
  CURLUcode rc = curl_url_set(url, CURLUPART_URL, endpoint.c_str(), 0);
  char* text = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(url, CURLUPART_URL, &text, 0);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(url);
    return AppError::auth(std::string("Failed to parse authorize URL: ") + curl_url_strerror(rc));
  }
  std::string base = text;
  curl_free(text);
  curl_url_cleanup(url);

  // If the normalized base already has a query, the parameters are joined with '&' instead of '?'.
  const bool has_query = base.find('?') != std::string::npos;
  out.authorize_url = base + (has_query ? "&" : "?") + "provider=" + form_urlencode(provider) +
                      "&redirect_to=" + form_urlencode(kRedirectUrl) +
                      "&code_challenge=" + form_urlencode(out.code_challenge) + "&code_challenge_method=s256";
  return out;
}

boost::asio::awaitable<Result<std::vector<RelayServer>>> SupabaseClient::list_servers(std::string access_token) const {
  HttpRequest request =
      build_request(base_url_, anon_key_, {"GET", std::string(kServersPath), std::move(access_token), std::nullopt});
  auto resp = co_await send(std::move(request));
  if (!resp) co_return resp.error();
  // Only 401 becomes the unauthorized error; 403 and other refusals are network errors.
  if (resp->status == 401) co_return AppError::unauthorized();
  if (!success(resp->status)) co_return AppError::network("Failed to fetch servers (" + refusal(*resp));
  if (resp->body_error) co_return AppError::network("Failed to parse servers response: " + *resp->body_error);
  auto parsed = parse_relay_servers(resp->body);
  if (!parsed) co_return AppError::network("Failed to parse servers response: " + parsed.error().text());
  co_return std::move(*parsed);
}

boost::asio::awaitable<Result<ordered_json>> SupabaseClient::generate_client_config(
    std::string access_token, std::string client_public_key, std::optional<Uuid> entry_server_id,
    std::optional<Uuid> exit_server_id, std::optional<std::string> bonding_mode) const {
  // Members in ascending byte order of their keys; absent ones left out.
  ordered_json body = ordered_json::object();
  // ordered_json keeps insertion order, so these insertions must stay in ascending key order to
  // give that body text.
  if (bonding_mode) body["bonding_mode"] = *bonding_mode;
  body["client_public_key"] = client_public_key;
  if (entry_server_id) body["entry_server_id"] = entry_server_id->to_string();
  if (exit_server_id) body["exit_server_id"] = exit_server_id->to_string();
  auto text = body_text_of(body);
  if (!text) co_return text.error();
  HttpRequest request = build_request(
      base_url_, anon_key_,
      {"POST", "/functions/v1/generate-client-config", std::move(access_token), std::move(*text)});
  auto resp = co_await send(std::move(request));
  if (!resp) co_return resp.error();
  if (resp->status == 401) co_return AppError::unauthorized();
  if (!success(resp->status)) co_return AppError::network("Failed to generate config (" + refusal(*resp));
  if (resp->body_error) co_return AppError::network("Failed to parse config response: " + *resp->body_error);
  // Any JSON value is returned as it is; its shape is not checked here.
  auto parsed = parse_json_text(resp->body, false);
  if (!parsed) co_return AppError::network("Failed to parse config response: " + parsed.error().text());
  co_return std::move(*parsed);
}

boost::asio::awaitable<Status> SupabaseClient::heartbeat_session(std::string access_token, Uuid session_id) const {
  const std::string id = session_id.to_string();
  ordered_json body = ordered_json::object();
  // The body holds only a generated ASCII timestamp, so dump() is used directly, without
  // body_text_of.
  body["last_handshake"] = session_timestamp(std::chrono::system_clock::now());
  // The status filter updates only rows that are still active, so a late beat leaves an already
  // terminated session as it is.
  Call call{"PATCH", "/rest/v1/user_sessions?id=eq." + id + "&status=eq.active", std::move(access_token), body.dump(),
            true};
  HttpRequest request = build_request(base_url_, anon_key_, std::move(call));
  auto resp = co_await send(std::move(request));
  // Transport failures are still returned; only HTTP refusals are swallowed.
  if (!resp) co_return resp.error();
  if (success(resp->status)) co_return ok();
  // A refusal (an expired token included) is logged, not reported: the next
  // beat uses the access token AppState holds by then.
  log_refusal("Session heartbeat failed", id, *resp);
  co_return ok();
}

boost::asio::awaitable<Status> SupabaseClient::terminate_session(std::string access_token, Uuid session_id,
                                                                 std::chrono::milliseconds limit) const {
  const std::string id = session_id.to_string();
  ordered_json body = ordered_json::object();
  body["disconnected_at"] = session_timestamp(std::chrono::system_clock::now());
  body["status"] = "terminated";
  // Unlike the heartbeat, no status filter is applied: the row is marked terminated whatever its
  // current status.
  Call call{"PATCH", "/rest/v1/user_sessions?id=eq." + id, std::move(access_token), body.dump(), true};
  HttpRequest request = build_request(base_url_, anon_key_, std::move(call));
  // Both the connect and the whole-request timeouts take the same limit.
  request.request_timeout = limit;
  request.connect_timeout = limit;
  auto resp = co_await send(std::move(request));
  if (!resp) co_return resp.error();
  if (success(resp->status)) {
    log_terminated(id);
    co_return ok();
  }
  log_refusal("Failed to terminate session", id, *resp);
  co_return ok();
}

boost::asio::awaitable<Status> SupabaseClient::heartbeat_session(std::string access_token,
                                                                 std::string session_id) const {
  // An id that does not parse fails without any request being sent; a valid one is forwarded to
  // the Uuid overload.
  auto id = Uuid::parse(session_id);
  if (!id) co_return AppError::other("Invalid session id");
  Status result = co_await heartbeat_session(std::move(access_token), *id);
  co_return result;
}

boost::asio::awaitable<Status> SupabaseClient::terminate_session(std::string access_token,
                                                                 std::string session_id) const {
  // An id that does not parse fails without any request being sent; a valid one is forwarded to
  // the Uuid overload.
  auto id = Uuid::parse(session_id);
  if (!id) co_return AppError::other("Invalid session id");
  Status result = co_await terminate_session(std::move(access_token), *id);
  co_return result;
}

}  // namespace quorvel::backend
