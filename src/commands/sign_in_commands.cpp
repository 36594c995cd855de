#include "commands/sign_in_commands.h"

#include "app/app_state.h"
#include "app/pkce_store.h"
#include "backend/supabase_client.h"
#include "commands/session_tokens.h"
#include "util/async_mutex.h"
#include "util/blocking.h"
#include "util/log.h"

namespace quorvel::commands {
namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;

const log::Logger kLog{"quorvel_client_lib::commands"};

// Stores the pair (store first: a refused write leaves AppState as it was)
// and records the signed-in user.
asio::awaitable<app::CommandResult> keep_sign_in(CommandCall& call, backend::AuthResponse reply) {
  if (auto stored = co_await store_token_pair(*call.deps.credentials, reply.access_token, reply.refresh_token);
      !stored) {
    co_return std::move(stored).error();
  }
  {
    auto state = co_await call.core.app_state()->write();
    state->signed_in_user = reply.user;
    state->access_token = reply.access_token;
    state->refresh_token = reply.refresh_token;
  }
  co_return backend::to_json(reply.user);
}

asio::awaitable<app::CommandResult> login(CommandCall& call) {
  auto email = call.args.text("email");
  if (!email) co_return email.error();
  auto password = call.args.text("password");
  if (!password) co_return password.error();
  auto reply = co_await call.core.supabase()->sign_in_with_password(std::move(*email), std::move(*password));
  if (!reply) co_return std::move(reply).error();
  co_return co_await keep_sign_in(call, std::move(*reply));
}

asio::awaitable<app::CommandResult> signup(CommandCall& call) {
  auto email = call.args.text("email");
  if (!email) co_return email.error();
  auto password = call.args.text("password");
  if (!password) co_return password.error();
  auto reply = co_await call.core.supabase()->sign_up(std::move(*email), std::move(*password));
  if (!reply) co_return std::move(reply).error();
  // An account that still awaits its e-mail confirmation comes without a
  // session: nobody is signed in yet, so nothing is stored (empty tokens
  // would read as a stored sign-in at the next start) and no user is
  // reported.
  if (reply->access_token.empty() || reply->refresh_token.empty()) co_return ordered_json(nullptr);
  auto kept = co_await keep_sign_in(call, std::move(*reply));
  // The account exists now whatever the store did: the user is told so,
  // not that the sign-up failed (a second try would hear "User already
  // registered").
  if (!kept && kept.error().kind() == AppError::Kind::Keychain) {
    co_return AppError::keychain("Your account was created, but the sign-in could not be kept (" +
                                 kept.error().text() + "). Sign in again when the keyring is available.");
  }
  co_return kept;
}

asio::awaitable<app::CommandResult> start_oauth_flow(CommandCall& call) {
  auto provider = call.args.text("provider");
  if (!provider) co_return provider.error();
  auto start = call.core.supabase()->oauth_authorize_url(*provider);
  if (!start) co_return std::move(start).error();
  // The pair is kept before the browser starts, so a redirect that comes
  // back at once finds it; a finish waits while the browser is being opened.
  auto pkce = co_await call.core.pkce()->lock();
  pkce->insert(start->code_challenge, start->code_verifier);
  const auto& open_browser = call.deps.open_browser;
  const std::string& url = start->authorize_url;
  auto open = [&open_browser, &url]() -> Status {
    if (!open_browser) return AppError::other("no browser opener");
    return open_browser(url);
  };
  Status opened = co_await run_blocking(BlockingKind::System, open);
  if (!opened) {
    kLog.error("Failed to open system browser: " + opened.error().display());
    co_return AppError::other("Failed to open default web browser");
  }
  co_return ordered_json(nullptr);
}

asio::awaitable<app::CommandResult> finish_oauth_flow(CommandCall& call) {
  auto code = call.args.text("authCode");
  if (!code) co_return code.error();
  Result<std::string> verifier = AppError::auth("OAuth session expired or invalid");
  {
    auto pkce = co_await call.core.pkce()->lock();
    verifier = pkce->take_newest();
  }
  if (!verifier) co_return std::move(verifier).error();
  auto reply = co_await call.core.supabase()->exchange_code(std::move(*code), std::move(*verifier));
  if (!reply) co_return std::move(reply).error();
  co_return co_await keep_sign_in(call, std::move(*reply));
}

}  // namespace

void register_sign_in_commands(CommandTable& table) {
  table.add("login", &login);
  table.add("signup", &signup);
  table.add("start_oauth_flow", &start_oauth_flow);
  table.add("finish_oauth_flow", &finish_oauth_flow);
}

}  // namespace quorvel::commands
