#include "commands/session_tokens.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <variant>

#include "backend/credentials.h"
#include "commands/events.h"
#include "util/async_mutex.h"
#include "util/blocking.h"
#include "util/log.h"

namespace quorvel::commands {
namespace {

namespace asio = boost::asio;

const log::Logger kLog{"quorvel_client_lib::commands"};

}  // namespace

asio::awaitable<Result<std::optional<backend::TokenPair>>> load_stored_tokens(platform::CredentialStore& store) {
  auto load = [&store] { return backend::load_tokens(store); };
  co_return co_await run_blocking(load);
}

asio::awaitable<Status> store_token_pair(platform::CredentialStore& store, std::string access_token,
                                         std::string refresh_token) {
  auto write = [&store, &access_token, &refresh_token] {
    return backend::store_tokens(store, access_token, refresh_token);
  };
  co_return co_await run_blocking(write);
}

asio::awaitable<Status> set_stored_token(platform::CredentialStore& store, std::string_view entry,
                                         std::string value) {
  auto write = [&store, entry, &value] { return backend::keychain_set(store, entry, value); };
  co_return co_await run_blocking(write);
}

asio::awaitable<Status> delete_stored_token(platform::CredentialStore& store, std::string_view entry) {
  auto remove = [&store, entry] { return backend::keychain_delete(store, entry); };
  co_return co_await run_blocking(remove);
}

bool is_refusal(const AppError& error) {
  return error.kind() == AppError::Kind::Auth || error.kind() == AppError::Kind::Unauthorized;
}

namespace {

// Every write of a token pair and sign-out's delete take turns: the
// sign-out deletes and clears AppState in one turn, and a write looks at
// AppState again in its own, so none that began before a sign-out puts a
// pair back after it. One turn for the process, as the store is the OS's.
AsyncMutex<std::monostate>& store_turn() {
  static AsyncMutex<std::monostate> turn;
  return turn;
}

// The AppState pair when it is newer than the store's (a renewal the store
// refused), after one more try to write it, except while a sign-out is under
// way; none otherwise. The AppState lock is not held across the write, so
// the mark is cleared only when the copies are still the pair written.
asio::awaitable<std::optional<backend::TokenPair>> unsaved_pair(AsyncRwLock<app::AppState>& state,
                                                                platform::CredentialStore& store) {
  auto turn = co_await store_turn().lock();
  std::optional<backend::TokenPair> pair;
  bool signing_out = false;
  {
    auto read = co_await state.read();
    if (!read->tokens_unsaved || !read->access_token || !read->refresh_token) co_return std::nullopt;
    pair = backend::TokenPair{*read->access_token, *read->refresh_token};
    signing_out = read->signing_out;
  }
  if (signing_out) co_return pair;
  Status stored = co_await store_token_pair(store, pair->access_token, pair->refresh_token);
  if (stored) {
    auto write = co_await state.write();
    if (write->access_token == pair->access_token && write->refresh_token == pair->refresh_token) {
      write->tokens_unsaved = false;
    }
  }
  co_return pair;
}

}  // namespace

asio::awaitable<Result<std::string>> get_session_tokens(AsyncRwLock<app::AppState>& state,
                                                        platform::CredentialStore& store) {
  if (auto newer = co_await unsaved_pair(state, store)) co_return std::move(newer->access_token);
  auto stored = co_await load_stored_tokens(store);
  if (stored && *stored) co_return (*stored)->access_token;
  if (!stored) kLog.warn("Keychain load failed, falling back to memory: " + stored.error().display());
  std::optional<std::string> copy;
  {
    auto read = co_await state.read();
    copy = read->access_token;
  }
  if (!copy) co_return AppError::auth("Not logged in");
  co_return std::move(*copy);
}

namespace {

// The pair every caller uses: the AppState copies when they are newer than
// the store's, else the store's when it holds both entries, else the
// copies; none when neither has a refresh token.
asio::awaitable<std::optional<backend::TokenPair>> current_pair(AsyncRwLock<app::AppState>& state,
                                                                platform::CredentialStore& store) {
  if (auto newer = co_await unsaved_pair(state, store)) co_return std::move(newer);
  auto stored = co_await load_stored_tokens(store);
  if (stored && *stored) co_return std::move(**stored);
  auto read = co_await state.read();
  if (!read->refresh_token) co_return std::nullopt;
  co_return backend::TokenPair{read->access_token.value_or(""), *read->refresh_token};
}

}  // namespace

asio::awaitable<Result<std::string>> refresh_session_tokens(const backend::SupabaseClient& supabase,
                                                            AsyncRwLock<app::AppState>& state,
                                                            platform::CredentialStore& store,
                                                            std::optional<std::string> refused_access_token) {
  // One trade at a time in the process: the token store is the OS's, one for
  // every caller.
  static AsyncMutex<std::monostate> turn;
  auto held = co_await turn.lock();
  std::uint64_t sign_outs = 0;
  {
    auto read = co_await state.read();
    sign_outs = read->sign_outs;
  }
  auto pair = co_await current_pair(state, store);
  if (!pair) co_return AppError::auth("No refresh token");
  // Renewed by another caller while this one waited.
  if (refused_access_token && pair->access_token != *refused_access_token) co_return std::move(pair->access_token);
  auto fresh = co_await supabase.refresh_session(std::move(pair->refresh_token));
  if (!fresh) co_return std::move(fresh).error();
  auto writes = co_await store_turn().lock();
  bool signing_out = false;
  {
    auto read = co_await state.read();
    // Signed out while the trade ran: the pair is nobody's any more.
    if (read->sign_outs != sign_outs) co_return AppError::auth("Not logged in");
    signing_out = read->signing_out;
  }
  // A store that refuses the new pair is not a failure: AppState holds it,
  // and it wins over the store's until a later use writes it. So it does
  // during a sign-out, which clears it, or which fails and leaves it to be
  // written then.
  bool stored = false;
  if (!signing_out) {
    Status written = co_await store_token_pair(store, fresh->access_token, fresh->refresh_token);
    stored = written.has_value();
  }
  {
    auto write = co_await state.write();
    write->access_token = fresh->access_token;
    write->refresh_token = fresh->refresh_token;
    write->tokens_unsaved = !stored;
  }
  co_return std::move(fresh->access_token);
}

asio::awaitable<Status> forget_session_tokens(AsyncRwLock<app::AppState>& state, platform::CredentialStore& store) {
  auto turn = co_await store_turn().lock();
  if (auto deleted = co_await delete_stored_token(store, backend::kAccessTokenEntry); !deleted) co_return deleted;
  if (auto deleted = co_await delete_stored_token(store, backend::kRefreshTokenEntry); !deleted) co_return deleted;
  auto write = co_await state.write();
  write->reset_for_logout();
  co_return ok();
}

asio::awaitable<Result<nlohmann::ordered_json>> with_session_refresh(
    CommandCall& call, const SessionRequest<nlohmann::ordered_json>& request) {
  auto& state = *call.core.app_state();
  auto token = co_await get_session_tokens(state, *call.deps.credentials);
  if (!token) co_return std::move(token).error();
  SessionAccess access{*call.core.supabase(), state, *call.deps.credentials, call.events};
  co_return co_await with_session_refresh(access, *token, request);
}

asio::awaitable<void> session_heartbeat_loop(std::shared_ptr<AsyncRwLock<app::AppState>> state,
                                             std::shared_ptr<backend::SupabaseClient> supabase, Uuid session_id,
                                             std::chrono::steady_clock::duration interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The state is read under the lock and the request sent without it, so a
  // writer (a disconnect) never waits for the backend.
  struct Beat {
    bool current = false;
    std::optional<std::string> token;
  };
  auto look = [&]() -> asio::awaitable<Beat> {
    auto read = co_await state->read();
    Beat beat;
    // A relay that does not answer for a while ("reconnecting") is still
    // this connection.
    const auto kind = read->connection_state.kind();
    beat.current = (kind == tunnel::ConnectionState::Kind::Connected ||
                    kind == tunnel::ConnectionState::Kind::Reconnecting) &&
                   read->session && read->session->session_id == session_id;
    beat.token = read->access_token;
    co_return beat;
  };
  Beat first = co_await look();
  if (first.token) (void)co_await supabase->heartbeat_session(*first.token, session_id);
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    Beat beat = co_await look();
    if (!beat.current) {
      kLog.debug("Heartbeat loop exiting — no longer connected");
      co_return;
    }
    if (!beat.token) continue;
    if (auto sent = co_await supabase->heartbeat_session(*beat.token, session_id); !sent) {
      kLog.warn("Session heartbeat failed", {{"error", sent.error()}});
    }
  }
}

void start_session_heartbeat(app::Core& core, Uuid session_id, std::chrono::steady_clock::duration interval) {
  asio::co_spawn(core.executor(), session_heartbeat_loop(core.app_state(), core.supabase(), session_id, interval),
                 asio::detached);
}

}  // namespace quorvel::commands
