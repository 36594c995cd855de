/*
 * Provides the token lookup, token renewal and heartbeat task that the session commands share.
 * Both token steps first read the credential store on a blocking System worker, then fall back to
 * the copies in the shared AppState lock. Renewal writes the new pair to the store and then to
 * AppState. The heartbeat runs detached on the given executor and holds shared pointers to
 * AppState and the backend client. It stops by itself once the state is no longer connected to the
 * session it was started for.
 */
#include "commands/interim_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/credentials.h"
#include "util/blocking.h"
#include "util/log.h"

namespace quorvel::commands {

namespace asio = boost::asio;

namespace {
const log::Logger kLog{"quorvel_client_lib::commands"};
}

asio::awaitable<Result<std::string>> session_access_token(const CommandServices& services) {
  auto store = services.credentials;
  auto load = [store] { return backend::load_tokens(*store); };
  auto stored = co_await run_blocking(BlockingKind::System, std::move(load));
  // Tokens found in the store win outright; AppState is consulted only when the load fails or the
  // store is empty.
  if (stored && *stored) co_return (*stored)->access_token;
  if (!stored) kLog.warn("Keychain load failed, falling back to memory: " + stored.error().display());
  std::optional<std::string> copy;
  {
    auto state = co_await services.app_state->read();
    // The token is copied out inside the braces, so the read lock is released before the function
    // returns.
    copy = state->access_token;
  }
  if (!copy) co_return AppError::auth("Not logged in");
  co_return *copy;
}

asio::awaitable<Result<std::string>> renew_session_tokens(const CommandServices& services) {
  auto store = services.credentials;
  auto load = [store] { return backend::load_tokens(*store); };
  auto stored = co_await run_blocking(BlockingKind::System, std::move(load));
  std::optional<std::string> refresh;
  // Unlike session_access_token, a failed store load is not logged here; it falls through to
  // AppState just like an empty store.
  if (stored && *stored) refresh = (*stored)->refresh_token;
  if (!refresh) {
    auto state = co_await services.app_state->read();
    refresh = state->refresh_token;
  }
  if (!refresh) co_return AppError::auth("No refresh token");
  auto renewed = co_await services.supabase->refresh_session(*refresh);
  if (!renewed) co_return renewed.error();
  // The result of the store write is discarded, so a keychain failure still leaves the new pair in
  // AppState and still returns the new token.
  auto save = [store, pair = *renewed] { (void)backend::store_tokens(*store, pair.access_token, pair.refresh_token); };
  co_await run_blocking(BlockingKind::System, std::move(save));
  {
    auto state = co_await services.app_state->write();
    state->access_token = renewed->access_token;
    state->refresh_token = renewed->refresh_token;
  }
  co_return renewed->access_token;
}

namespace {

// Still the live session of this heartbeat: connected, and the session in
// AppState is the one it beats for (a reconnect replaces it).
bool still_live(const app::AppState& state, const Uuid& session_id) {
  return state.connection_state.kind() == tunnel::ConnectionState::Kind::Connected && state.session &&
         state.session->session_id == session_id;
}

asio::awaitable<void> heartbeat_loop(std::shared_ptr<AsyncRwLock<app::AppState>> app_state,
                                     std::shared_ptr<backend::SupabaseClient> supabase, Uuid session_id,
                                     std::chrono::steady_clock::duration interval) {
  {
    auto state = co_await app_state->read();
    // The first beat is sent at once, before any wait, and its result is ignored; the read lock is
    // held while it awaits.
    if (state->access_token) (void)co_await supabase->heartbeat_session(*state->access_token, session_id);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    std::optional<std::string> token;
    {
      auto state = co_await app_state->read();
      // This check runs after each wait, so a disconnect or a reconnect ends the loop within one
      // interval, because a reconnect puts a session with a different id into AppState.
      if (!still_live(*state, session_id)) {
        kLog.debug("Heartbeat loop exiting — no longer connected");
        co_return;
      }
      token = state->access_token;
    }
    // With no access token the beat is skipped, but the loop keeps running.
    if (!token) continue;
    if (auto beat = co_await supabase->heartbeat_session(*token, session_id); !beat) {
      kLog.warn("Session heartbeat failed", {{"error", beat.error().display()}});
    }
  }
}

}  // namespace

void start_heartbeat(const asio::any_io_executor& executor, const CommandServices& services, Uuid session_id) {
  // Nobody waits for it.
  asio::co_spawn(executor,
                 heartbeat_loop(services.app_state, services.supabase, session_id, services.heartbeat_interval),
                 asio::detached);
}

}  // namespace quorvel::commands
