#include "commands/connection_commands.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <charconv>
#include <random>
#include <stop_token>

#include "app/tunnel_ending.h"
#include "app/user_files.h"
#include "backend/credentials.h"
#include "commands/session_tokens.h"
#include "tunnel/bonding/status_records.h"
#include "tunnel/key_store.h"
#include "util/base64.h"
#include "util/blocking.h"
#include "util/log.h"
#include "util/watch.h"

namespace quorvel::commands {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using tunnel::ConnectionState;

namespace {

const log::Logger kLog{"quorvel_client_lib::commands"};
const Json kNull = nullptr;
constexpr const char* kDefaultDns = "1.1.1.1, 8.8.8.8";

// The value at a key path; a missing key or a step through a non-object
// reads as null.
const Json& at_path(const Json& value, std::initializer_list<const char*> path) {
  const Json* at = &value;
  for (const char* key : path) {
    if (!at->is_object()) return kNull;
    auto found = at->find(key);
    if (found == at->end()) return kNull;
    at = &*found;
  }
  return *at;
}

std::string trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::vector<std::string> split_dns(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    auto comma = text.find(',');
    out.push_back(trimmed(text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// "a.b.c.d:port" or "[v6]:port".
Result<std::pair<asio::ip::address, std::uint16_t>> parse_socket_address(const std::string& text) {
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return AppError::other("invalid socket address syntax");
    }
    host = text.substr(1, close - 1);
    port_text = std::string_view(text).substr(close + 2);
    boost::system::error_code ec;
    auto v6 = asio::ip::make_address_v6(host, ec);
    if (ec) return AppError::other("invalid socket address syntax");
    host = v6.to_string();
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return AppError::other("invalid socket address syntax");
    host = text.substr(0, colon);
    port_text = std::string_view(text).substr(colon + 1);
    boost::system::error_code ec;
    (void)asio::ip::make_address_v4(host, ec);
    if (ec) return AppError::other("invalid socket address syntax");
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return AppError::other("invalid socket address syntax");
  }
  return std::make_pair(asio::ip::make_address(host), static_cast<std::uint16_t>(port));
}

Uuid random_uuid() {
  std::random_device device;
  Uuid id;
  for (auto& byte : id.bytes) byte = static_cast<std::uint8_t>(device());
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);  // version 4
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return id;
}

std::string text_or(const Json& value, const char* key, const char* fallback) {
  const Json& field = at_path(value, {key});
  return field.is_string() ? field.get<std::string>() : std::string(fallback);
}

// What a failed step leaves: the error state in AppState and on the page,
// while the attempt is still what stands. A sign-out or disconnect that
// stopped it meanwhile has ended it for the page ("disconnected"): its
// state stays.
asio::awaitable<AppError> fail_after_announce(const CommandServices& services, AppError error, std::string message) {
  auto state = ConnectionState::error(std::move(message));
  {
    auto app = co_await services.app_state->write();
    const bool stopped = app->connect_attempt.stop_requested() || app->connect_cancel.stop_requested();
    if (stopped && app->connection_state.kind() != ConnectionState::Kind::Connecting) co_return error;
    app->connection_state = state;
  }
  emit_connection_state(*services.events, state);
  co_return error;
}

asio::awaitable<AppError> fail_after_announce(const CommandServices& services, AppError error) {
  std::string message = error.display();
  co_return co_await fail_after_announce(services, std::move(error), std::move(message));
}

// Ends the backend's session of an attempt that cannot go on.
asio::awaitable<void> end_attempt_session(const CommandServices& services, const std::string& access_token,
                                          std::optional<Uuid> session_id) {
  if (!session_id) co_return;
  co_await app::end_session_record(*services.supabase, access_token, *session_id);
}

AppError signed_out_error() { return AppError::other("Signed out during connect"); }

// What stops a connect under way: a sign-out, or a disconnect (also the
// orderly stop's).
struct ConnectStops {
  std::stop_token signed_out;
  std::stop_token disconnected;

  bool any() const { return signed_out.stop_requested() || disconnected.stop_requested(); }
};

// A connect that was stopped: its tunnel (when it came up) goes down and its
// backend session ends. The sign-out or disconnect that stopped it ends the
// tunnel for the page (tunnel_ending.h): the answer is all that is left.
asio::awaitable<AppError> cut_short(const CommandServices& services, const ConnectStops& stops,
                                    const std::string& access_token, std::optional<Uuid> session_id, bool tunnel_up) {
  if (tunnel_up) {
    auto tunnel = co_await services.tunnel->write();
    Status down = co_await tunnel->disconnect();
    if (!down && down.error() != AppError::not_connected()) {
      kLog.warn("Failed to take down the tunnel of a connect that was stopped", {{"error", down.error().display()}});
    }
  }
  co_await end_attempt_session(services, access_token, session_id);
  if (!stops.signed_out.stop_requested()) co_return AppError::other("Disconnected during connect");
  co_return signed_out_error();
}

}  // namespace

std::optional<Uuid> reply_session_id(const Json& reply) {
  const Json& id = at_path(reply, {"session_id"});
  if (!id.is_string()) return std::nullopt;
  return Uuid::parse(id.get<std::string>());
}

backend::ServerSummary parse_server_summary(const Json& value) {
  backend::ServerSummary summary;
  const Json& id = at_path(value, {"id"});
  if (id.is_string()) {
    if (auto parsed = Uuid::parse(id.get<std::string>())) summary.id = *parsed;
  }
  summary.hostname = text_or(value, "hostname", "unknown");
  summary.city = text_or(value, "city", "unknown");
  summary.region = text_or(value, "region", "unknown");
  summary.country_code = text_or(value, "country_code", "??");
  return summary;
}

std::vector<Uuid> parse_uuid_list(const Json& value) {
  std::vector<Uuid> out;
  if (!value.is_array()) return out;
  for (const Json& item : value) {
    if (!item.is_string()) continue;
    if (auto id = Uuid::parse(item.get<std::string>())) out.push_back(*id);
  }
  return out;
}

Result<ClientConfig> read_client_config(const Json& reply) {
  ClientConfig config;

  const Json& assigned = at_path(reply, {"assigned_ip"});
  if (!assigned.is_string()) return AppError::network("Missing assigned_ip in response");
  boost::system::error_code ec;
  config.assigned_ip = asio::ip::make_address_v4(assigned.get<std::string>(), ec);
  if (ec) return AppError::network("Invalid assigned_ip: invalid IPv4 address syntax");

  const Json& key = at_path(reply, {"wireguard_config", "peer", "public_key"});
  if (!key.is_string()) return AppError::network("Missing server public_key in response");
  const Json& endpoint = at_path(reply, {"wireguard_config", "peer", "endpoint"});
  if (!endpoint.is_string()) return AppError::network("Missing endpoint in response");
  config.endpoint_text = endpoint.get<std::string>();
  auto address = parse_socket_address(config.endpoint_text);
  if (!address) return AppError::network("Invalid endpoint: " + address.error().text());
  config.endpoint_address = address->first;
  config.endpoint_port = address->second;

  const Json& dns = at_path(reply, {"wireguard_config", "interface", "dns"});
  config.dns = split_dns(dns.is_string() ? dns.get<std::string>() : std::string(kDefaultDns));

  config.server_public_key_text = key.get<std::string>();
  auto decoded = base64_decode(config.server_public_key_text);
  if (!decoded) {
    return AppError::network("Invalid server public key: " + tunnel::base64_decode_error(config.server_public_key_text));
  }
  if (decoded->size() != config.server_public_key.size()) {
    return AppError::network("Server public key must be 32 bytes");
  }
  std::copy(decoded->begin(), decoded->end(), config.server_public_key.begin());

  config.session_id = reply_session_id(reply).value_or(random_uuid());

  const Json& token = at_path(reply, {"bonding_session_token"});
  if (token.is_string()) config.bonding_session_token = token.get<std::string>();

  // Only a port that fits: a larger number is no port, not its low 16 bits.
  const Json& port = at_path(reply, {"bonding_port"});
  if (port.is_number_unsigned() && port.get<std::uint64_t>() <= 65535) {
    config.bonding_port = static_cast<std::uint16_t>(port.get<std::uint64_t>());
  } else if (port.is_number_integer() && port.get<std::int64_t>() >= 0 && port.get<std::int64_t>() <= 65535) {
    config.bonding_port = static_cast<std::uint16_t>(port.get<std::int64_t>());
  }

  config.entry_server = parse_server_summary(at_path(reply, {"entry_server"}));
  config.exit_server = parse_server_summary(at_path(reply, {"exit_server"}));
  config.relay_path = parse_uuid_list(at_path(reply, {"relay_path"}));
  return config;
}

void emit_connection_state(app::EventEmitter& events, const ConnectionState& state) {
  events.emit("connection-state-changed", tunnel::connection_state_to_json(state));
}

asio::awaitable<app::CommandResult> connect(const CommandServices& services, std::optional<Uuid> entry_server_id,
                                            std::optional<Uuid> exit_server_id) {
  {
    auto tunnel = co_await services.tunnel->read();
    if (tunnel->connected()) co_return AppError::already_connected();
  }
  // One connect at a time: the check and the claim happen under one hold of
  // the lock, before anything is announced.
  ConnectStops stops;
  {
    auto app = co_await services.app_state->write();
    if (app->connection_state.kind() == ConnectionState::Kind::Connecting) co_return AppError::already_connected();
    if (app->signing_out) co_return signed_out_error();
    app->connection_state = ConnectionState::connecting();
    app->connect_attempt = std::stop_source();
    app->connect_cancel = std::stop_source();
    stops.signed_out = app->connect_attempt.get_token();
    stops.disconnected = app->connect_cancel.get_token();
  }
  emit_connection_state(*services.events, ConnectionState::connecting());

  auto token = co_await get_session_tokens(*services.app_state, *services.credentials);
  if (!token && stops.any()) co_return co_await cut_short(services, stops, "", std::nullopt, false);
  if (!token) co_return co_await fail_after_announce(services, std::move(token).error());
  std::string access_token = *token;

  auto store = services.credentials;
  auto load_key = [store] { return tunnel::get_or_create_wg_private_key(*store); };
  auto keys = co_await run_blocking(BlockingKind::System, std::move(load_key));
  if (!keys) co_return co_await fail_after_announce(services, std::move(keys).error());

  auto folders = services.folders;
  auto load_prefs = [folders] { return app::UserFiles(folders).load_preferences(); };
  const app::AppPreferences prefs = co_await run_blocking(BlockingKind::Files, std::move(load_prefs));
  std::optional<std::string> bonding_mode;
  if (prefs.bonding_mode != "None") {
    // Checked before the backend makes a session for a mode the tunnel
    // would refuse.
    if (!bonding::parse_bonding_mode(prefs.bonding_mode)) {
      co_return co_await fail_after_announce(services, AppError::config("Invalid bonding mode"));
    }
    bonding_mode = prefs.bonding_mode;
  }

  const auto& supabase = *services.supabase;
  SessionRequest<Json> ask = [&](std::string token) {
    return supabase.generate_client_config(std::move(token), keys->public_key, entry_server_id, exit_server_id,
                                           bonding_mode);
  };
  SessionAccess access{supabase, *services.app_state, *services.credentials, *services.events};
  auto reply = co_await with_session_refresh(access, access_token, ask);
  // A disconnect meanwhile has announced "disconnected": no error after it.
  if (!reply && stops.any()) co_return co_await cut_short(services, stops, access_token, std::nullopt, false);
  if (!reply) co_return co_await fail_after_announce(services, std::move(reply).error());

  auto config = read_client_config(*reply);
  if (!config) {
    co_await end_attempt_session(services, access_token, reply_session_id(*reply));
    co_return co_await fail_after_announce(services, std::move(config).error());
  }

  tunnel::ConnectRequest request{.assigned_ip = config->assigned_ip,
                                 .private_key = keys->private_key,
                                 .server_public_key = config->server_public_key,
                                 .endpoint_address = config->endpoint_address,
                                 .endpoint_port = config->endpoint_port,
                                 .dns_servers = config->dns,
                                 .bonding_mode = bonding_mode,
                                 .session_id = config->session_id.bytes,
                                 .bonding_session_token = config->bonding_session_token,
                                 .bonding_port = config->bonding_port};
  std::fill(keys->private_key.begin(), keys->private_key.end(), 0);
  Status up = ok();
  bool stopped = false;
  {
    auto tunnel = co_await services.tunnel->write();
    // Sign-out and disconnect ask for the stop before they take this lock
    // to take the tunnel down: one that came first is seen here, a later
    // one finds the tunnel.
    stopped = stops.any();
    if (!stopped) {
      up = co_await tunnel->connect(std::move(request));
      // "connected" only for a tunnel that carries: the relay answered its
      // first handshake. One that never does is put back and fails here;
      // so is one whose sign-out or disconnect came while it waited, at
      // once (they wait for this lock, and so does the orderly stop).
      auto called_off = std::make_shared<Watch<bool>>(false);
      std::stop_callback on_sign_out(stops.signed_out, [called_off] { called_off->set(true); });
      std::stop_callback on_disconnect(stops.disconnected, [called_off] { called_off->set(true); });
      if (up) up = co_await tunnel->wait_for_first_handshake(tunnel::kFirstHandshakeLimit, called_off);
      stopped = !up && stops.any();
    }
  }
  if (stopped) co_return co_await cut_short(services, stops, access_token, reply_session_id(*reply), false);
  if (!up) {
    co_await end_attempt_session(services, access_token, reply_session_id(*reply));
    co_return co_await fail_after_announce(services, std::move(up).error());
  }

  tunnel::ConnectionInfo info{.session_id = config->session_id,
                              .assigned_ip = config->assigned_ip.to_string(),
                              .server_public_key = config->server_public_key_text,
                              .endpoint = config->endpoint_text,
                              .entry_server = config->entry_server,
                              .exit_server = config->exit_server,
                              .relay_path = config->relay_path,
                              .dns = config->dns,
                              .bonding_enabled = bonding_mode.has_value() && config->bonding_session_token.has_value(),
                              .bonding_session_token = config->bonding_session_token};
  bool stands = false;
  {
    auto app = co_await services.app_state->write();
    stands = !stops.any();
    if (stands) {
      app->connection_state = ConnectionState::connected();
      app->session = info;
    }
  }
  if (!stands) co_return co_await cut_short(services, stops, access_token, reply_session_id(*reply), true);
  emit_connection_state(*services.events, ConnectionState::connected());
  asio::co_spawn(co_await asio::this_coro::executor,
                 session_heartbeat_loop(services.app_state, services.supabase, info.session_id,
                                        services.heartbeat_interval),
                 asio::detached);
  co_return tunnel::to_json(info);
}

asio::awaitable<app::CommandResult> disconnect(const CommandServices& services) {
  emit_connection_state(*services.events, ConnectionState::disconnecting());

  std::optional<Uuid> session_id;
  bool stopped_connect = false;
  {
    auto app = co_await services.app_state->write();
    if (app->session) session_id = app->session->session_id;
    // A connect under way is stopped first: one waiting for the relay's
    // first handshake holds the tunnel lock until then. It puts back what
    // it made and ends its own backend session; this disconnect answers
    // for the state. A second disconnect (a double click) finds it stopped
    // already and answers as the first.
    if (app->connection_state.kind() == ConnectionState::Kind::Connecting) {
      app->connect_cancel.request_stop();
      stopped_connect = app->connect_cancel.stop_requested();
    }
  }
  app::SessionRecord record{.backend = services.supabase};
  if (session_id) {
    // The newest access token, as every command uses: the one in AppState
    // when the store refused its renewal.
    if (auto token = co_await get_session_tokens(*services.app_state, *services.credentials)) {
      record.access_token = std::move(*token);
    }
  }

  // The page hears the state that stands before the answer: "disconnected",
  // or, when nothing was up, the error the tunnel ended in. The ending ends
  // the backend's record of the session too.
  app::TunnelEnding ended = co_await app::end_tunnel(services.app_state, services.tunnel, *services.events,
                                                     app::TunnelEnd::Disconnect, std::move(record));
  // A connect stopped before its tunnel stood has left none.
  if (!ended.outcome && !(stopped_connect && ended.outcome.error() == AppError::not_connected())) {
    co_return std::move(ended.outcome).error();
  }
  co_return Json(nullptr);
}

asio::awaitable<app::CommandResult> get_connection_status(const CommandServices& services) {
  tunnel::ConnectionStatus status;
  {
    auto app = co_await services.app_state->read();
    status.state = app->connection_state;
    status.info = app->session;
    const auto kind = app->connection_state.kind();
    if (kind == ConnectionState::Kind::Connected || kind == ConnectionState::Kind::Reconnecting) {
      // The tunnel's own account wins where the state has not caught up
      // yet: never "connected" for a loop that ended or a relay that does
      // not answer.
      auto tunnel = co_await services.tunnel->read();
      if (!tunnel->connected()) {
        // Ended: its session is over too.
        status.state = tunnel->connection_state();
        status.info.reset();
      } else if (!tunnel->relay_answering()) {
        status.state = ConnectionState::reconnecting();
      } else {
        status.state = ConnectionState::connected();
        status.stats = co_await tunnel->get_stats();
      }
    }
  }
  co_return tunnel::to_json(status);
}

}  // namespace quorvel::commands
