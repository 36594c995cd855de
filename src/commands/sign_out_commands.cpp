#include "commands/sign_out_commands.h"

#include <optional>
#include <string>

#include "adblock/adblock_service.h"
#include "app/app_state.h"
#include "app/tunnel_ending.h"
#include "backend/credentials.h"
#include "backend/supabase_client.h"
#include "commands/session_tokens.h"
#include "tunnel/tunnel_manager.h"
#include "util/log.h"

namespace quorvel::commands {
namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;

const log::Logger kLog{"quorvel_client_lib::commands"};

// The steps after the connect under way was stopped.
asio::awaitable<app::CommandResult> sign_out(CommandCall& call) {
  auto& store = *call.deps.credentials;
  app::SessionRecord record{.backend = call.core.supabase()};
  bool connected = false;
  {
    auto state = co_await call.core.app_state()->read();
    connected = state->session.has_value();
    // The newest access token: the copy when the store refused its renewal.
    if (connected && state->tokens_unsaved) record.access_token = state->access_token;
  }
  if (connected && !record.access_token) {
    auto stored = co_await load_stored_tokens(store);
    if (stored && *stored) record.access_token = (*stored)->access_token;
  }
  {
    // Also a tunnel whose packet loop ended by itself and was not put back
    // yet: its routes and DNS settings go now. The tunnel is down whatever
    // that meets, and the page hears so at once, whatever the credential
    // store does next. Routes that could not be removed (the network
    // helper gone) stay recorded for the next start: signing out cannot
    // remove them either, so the sign-out goes on.
    // The ending also ends the backend's record of the session.
    const app::TunnelEnding ended = co_await app::end_tunnel(call.core.app_state(), call.core.tunnel(), call.events,
                                                             app::TunnelEnd::SignOut, std::move(record));
    if (!ended.outcome && ended.outcome.error() != AppError::not_connected()) {
      kLog.warn("Signed out with tunnel changes left for the next start", {{"error", ended.outcome.error().display()}});
    }
  }
  {
    auto service = co_await call.core.adblock()->write();
    // Signing out goes on: blocking stays on only while the user's proxy
    // settings still point at it.
    if (service->running()) {
      if (Status stopped = co_await service->stop(); !stopped) {
        kLog.warn("Ad blocking stays on after sign-out", {{"error", stopped.error()}});
      }
    }
  }
  if (auto forgotten = co_await forget_session_tokens(*call.core.app_state(), store); !forgotten) {
    co_return std::move(forgotten).error();
  }
  co_return ordered_json(nullptr);
}

asio::awaitable<app::CommandResult> logout(CommandCall& call) {
  {
    // A connect under way stops before its tunnel comes up, or takes down
    // the one it brought up, and fails; one that starts from now on fails at
    // once: no tunnel runs for a user who has signed out. A connect that
    // finished first has stored its session, which the steps end.
    auto state = co_await call.core.app_state()->write();
    state->connect_attempt.request_stop();
    state->signing_out = true;
  }
  auto result = co_await sign_out(call);
  if (!result) {
    // Still signed in: connecting works again.
    auto state = co_await call.core.app_state()->write();
    state->signing_out = false;
  }
  co_return result;
}

}  // namespace

void register_sign_out_commands(CommandTable& table) { table.add("logout", &logout); }

}  // namespace quorvel::commands
