#include "commands/auth_state_commands.h"

#include "app/app_state.h"
#include "backend/credentials.h"
#include "backend/supabase_client.h"
#include "commands/events.h"
#include "commands/session_tokens.h"

namespace quorvel::commands {
namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;

asio::awaitable<void> forget_stored_tokens(platform::CredentialStore& store) {
  // A co_await result is named before it is tested: GCC 12 miscompiles an
  // awaited temporary in a condition.
  Status deleted = co_await delete_stored_token(store, backend::kAccessTokenEntry);
  if (deleted) {
    (void)co_await delete_stored_token(store, backend::kRefreshTokenEntry);
  }
}

asio::awaitable<app::CommandResult> signed_in(CommandCall& call, backend::AuthUser user, std::string access_token,
                                              std::string refresh_token) {
  {
    auto state = co_await call.core.app_state()->write();
    state->signed_in_user = user;
    state->access_token = std::move(access_token);
    state->refresh_token = std::move(refresh_token);
  }
  co_return backend::to_json(user);
}

asio::awaitable<app::CommandResult> get_auth_state(CommandCall& call) {
  auto& store = *call.deps.credentials;
  const auto& supabase = *call.core.supabase();
  {
    auto state = co_await call.core.app_state()->read();
    if (state->signed_in_user) co_return backend::to_json(*state->signed_in_user);
  }
  auto stored = co_await load_stored_tokens(store);
  // A store that cannot be read (a locked keyring) is said, not taken for
  // an empty one: the sign-in screen tells the user why they see it.
  if (!stored) co_return std::move(stored).error();
  if (!*stored) co_return ordered_json(nullptr);
  backend::TokenPair pair = std::move(**stored);

  auto user = co_await supabase.get_user(pair.access_token);
  if (user) co_return co_await signed_in(call, std::move(*user), std::move(pair.access_token), std::move(pair.refresh_token));
  // Offline: the stored sign-in stays for when the backend is back.
  if (!is_refusal(user.error())) co_return std::move(user).error();

  auto fresh = co_await refresh_session_tokens(supabase, *call.core.app_state(), store, pair.access_token);
  if (!fresh) {
    if (!is_refusal(fresh.error())) co_return std::move(fresh).error();
    co_await forget_stored_tokens(store);
    co_return ordered_json(nullptr);
  }
  auto checked = co_await supabase.get_user(*fresh);
  if (!checked) {
    if (!is_refusal(checked.error())) co_return std::move(checked).error();
    co_await forget_stored_tokens(store);
    // The renewal put the refused pair in AppState too.
    auto state = co_await call.core.app_state()->write();
    state->access_token.reset();
    state->refresh_token.reset();
    co_return ordered_json(nullptr);
  }
  // The renewal put the new pair in AppState already.
  auto state = co_await call.core.app_state()->write();
  state->signed_in_user = *checked;
  co_return backend::to_json(*checked);
}

asio::awaitable<app::CommandResult> refresh_auth_token(CommandCall& call) {
  auto& state = *call.core.app_state();
  const auto& supabase = *call.core.supabase();
  auto fresh = co_await refresh_session_tokens(supabase, state, *call.deps.credentials);
  if (!fresh) {
    if (!is_refusal(fresh.error())) co_return std::move(fresh).error();
    emit_force_logout(call.events);
    co_return AppError::unauthorized();
  }
  auto user = co_await supabase.get_user(*fresh);
  if (!user) {
    if (!is_refusal(user.error())) co_return std::move(user).error();
    emit_force_logout(call.events);
    co_return AppError::unauthorized();
  }
  {
    auto write = co_await state.write();
    write->signed_in_user = std::move(*user);
  }
  co_return ordered_json(nullptr);
}

}  // namespace

void register_auth_state_commands(CommandTable& table) {
  table.add("get_auth_state", &get_auth_state);
  table.add("refresh_auth_token", &refresh_auth_token);
}

}  // namespace quorvel::commands
