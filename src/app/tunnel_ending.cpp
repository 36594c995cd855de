#include "app/tunnel_ending.h"

#include <optional>

#include "app/stop_limits.h"
#include "backend/supabase_client.h"
#include "tunnel/tunnel_manager.h"
#include "util/log.h"

namespace quorvel::app {

namespace asio = boost::asio;
using tunnel::ConnectionState;
using Kind = ConnectionState::Kind;

namespace {

// The commands' target: the record's end was theirs before every ending
// came here.
const log::Logger kLog{"quorvel_client_lib::commands"};

// What the manager made of the call.
struct ManagerEnd {
  Status outcome = ok();
  // A tunnel was there and is down now.
  bool took_down = false;
  // The manager's own account afterwards: disconnected, or the error a
  // tunnel that ended by itself was put back with.
  ConnectionState state;
};

asio::awaitable<ManagerEnd> end_in_manager(tunnel::TunnelManager& manager, TunnelEnd how) {
  ManagerEnd end;
  if (how == TunnelEnd::ByItself) {
    auto ended = co_await manager.settle_ended_tunnel();
    end.took_down = ended.has_value();
    end.outcome = ended ? ok() : Status(AppError::not_connected());
    end.state = ended ? *ended : manager.connection_state();
    co_return end;
  }
  end.outcome = co_await manager.disconnect();
  end.took_down = end.outcome || end.outcome.error() != AppError::not_connected();
  end.state = manager.connection_state();
  co_return end;
}

// The state to store, or none when AppState is to stay as it is: a connect
// that began after this ending was asked for announces its own outcome.
std::optional<ConnectionState> standing_state(const AppState& app, const ManagerEnd& end, TunnelEnd how) {
  const Kind kind = app.connection_state.kind();
  if (how == TunnelEnd::ByItself) {
    // Only the tunnel the page sees as up.
    if (!end.took_down || (kind != Kind::Connected && kind != Kind::Reconnecting)) return std::nullopt;
    return end.state;
  }
  if (kind == Kind::Connecting) {
    // A connect stopped by a sign-out, a disconnect or the stop leaves
    // nothing; one nobody stopped is still under way.
    const bool stopped = app.connect_attempt.stop_requested() || app.connect_cancel.stop_requested();
    if (!stopped) return std::nullopt;
    return ConnectionState::disconnected();
  }
  if (end.took_down) return ConnectionState::disconnected();
  // Signed out: nothing of the last tunnel stands, its error neither, and
  // the page is told so here, where the state changes.
  if (how == TunnelEnd::SignOut) return ConnectionState::disconnected();
  // Nothing was up: the error a tunnel ended in stays; a state that still
  // calls a tunnel up gives way to the manager's account.
  if (kind == Kind::Error) return app.connection_state;
  if (kind == Kind::Connected || kind == Kind::Reconnecting) return end.state;
  return ConnectionState::disconnected();
}

}  // namespace

asio::awaitable<void> end_session_record(const backend::SupabaseClient& backend, std::string access_token,
                                         Uuid session_id) {
  if (Status ended = co_await backend.terminate_session(std::move(access_token), session_id, kSessionEndLimit);
      !ended) {
    kLog.warn("Failed to terminate session in DB (will be cleaned up later)", {{"error", ended.error().display()}});
  }
}

asio::awaitable<TunnelEnding> end_tunnel(std::shared_ptr<AsyncRwLock<AppState>> app_state,
                                         std::shared_ptr<AsyncRwLock<tunnel::TunnelManager>> tunnel,
                                         EventEmitter& events, TunnelEnd how, SessionRecord record) {
  ManagerEnd end;
  {
    auto manager = co_await tunnel->write();
    end = co_await end_in_manager(*manager, how);
  }
  TunnelEnding ending{.outcome = end.outcome, .state = end.state};
  if (!app_state) co_return ending;
  bool tell = false;
  // The session this ending clears, and the token to end its record with.
  std::optional<Uuid> ended_session;
  std::optional<std::string> token = std::move(record.access_token);
  {
    auto app = co_await app_state->write();
    const std::optional<ConnectionState> now = standing_state(*app, end, how);
    if (!now) {
      ending.state = app->connection_state;
      co_return ending;
    }
    const bool changed = app->connection_state != *now || app->session.has_value();
    if (app->session) {
      ended_session = app->session->session_id;
      if (!token) token = app->access_token;
    }
    app->connection_state = *now;
    app->session.reset();
    ending.state = *now;
    tell = how == TunnelEnd::Disconnect || end.took_down || changed;
  }
  if (tell) events.emit("connection-state-changed", tunnel::connection_state_to_json(ending.state));
  // After the page was told: the backend's answer, or its silence, never
  // holds up what the user sees.
  if (ended_session && token && record.backend) {
    co_await end_session_record(*record.backend, std::move(*token), *ended_session);
  }
  co_return ending;
}

}  // namespace quorvel::app
