// The signed-in session's tokens and the tasks around them. Tokens live in
// two places: the OS credential store (entries "access_token" and
// "refresh_token") and the copies in AppState; the store is asked first, the
// copies are the fallback. The newest pair wins: after a renewal the store
// refused, the copies are used and their write is tried again at each use
// until it succeeds (the store's refresh token is spent by then).
//
//   auto token = co_await get_session_tokens(*call.core.app_state(), *call.deps.credentials);
//   auto fresh = co_await refresh_session_tokens(*call.core.supabase(), *call.core.app_state(), creds);
//   auto servers = co_await with_session_refresh(call, list);   // refreshes once on "Session expired"
//   start_session_heartbeat(call.core, session_id, call.deps.heartbeat_interval);
//
// Credential-store calls block, so they run on the blocking pool; no lock is
// held across one of them or across a backend request.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/core.h"
#include "backend/records.h"
#include "backend/supabase_client.h"
#include "commands/command.h"
#include "commands/events.h"
#include "platform/credential_store.h"
#include "util/async_rw_lock.h"
#include "util/result.h"
#include "util/uuid.h"

namespace quorvel::commands {

// --- the credential store, off the runtime's threads -------------------------
boost::asio::awaitable<Result<std::optional<backend::TokenPair>>> load_stored_tokens(platform::CredentialStore& store);
boost::asio::awaitable<Status> store_token_pair(platform::CredentialStore& store, std::string access_token,
                                                std::string refresh_token);
boost::asio::awaitable<Status> set_stored_token(platform::CredentialStore& store, std::string_view entry,
                                                std::string value);
boost::asio::awaitable<Status> delete_stored_token(platform::CredentialStore& store, std::string_view entry);

// True for a failure that means the backend refused (a bad or expired token,
// a refused refresh), as opposed to one where it could not be reached. Only a
// refusal ends a sign-in.
bool is_refusal(const AppError& error);

// The access token for a backend call: the AppState copy while it is newer
// than the store's, else the stored one when the store holds both entries,
// else the AppState copy; none: AppError::Auth "Not logged in". A store
// that cannot be read is logged ("Keychain load failed, falling back to
// memory: {}") and the copy used.
boost::asio::awaitable<Result<std::string>> get_session_tokens(AsyncRwLock<app::AppState>& state,
                                                               platform::CredentialStore& store);

// Trades the refresh token (chosen as above; none: AppError::Auth "No
// refresh token") for a new pair, which goes into the store and into
// AppState; a store that refuses it is no failure (the copies then win).
// Returns the new access token; a failed refresh changes nothing.
//
// Renewals run one at a time: the backend takes a refresh token once, so
// callers whose requests were refused with the same access token (the page
// asks for the sign-in state and the server list at once) must not each
// trade it: the second trade would be refused and sign the user out. A
// caller that names the `refused_access_token` and finds another access
// token current once its turn comes gets that one instead; without it (an
// explicit refresh) the current pair is always traded.
boost::asio::awaitable<Result<std::string>> refresh_session_tokens(
    const backend::SupabaseClient& supabase, AsyncRwLock<app::AppState>& state, platform::CredentialStore& store,
    std::optional<std::string> refused_access_token = std::nullopt);

// Sign-out's end: deletes both stored entries and, when both went, clears
// the sign-in in AppState (AppState::reset_for_logout). After it no write of
// a pair that began earlier (a renewal, the retried write of a pair the
// store refused) puts tokens back: while a sign-out is under way they are
// kept only in AppState, and a renewal traded before it keeps nothing
// (AppError::Auth "Not logged in").
boost::asio::awaitable<Status> forget_session_tokens(AsyncRwLock<app::AppState>& state,
                                                     platform::CredentialStore& store);

// Runs `request` with the session's access token; when the backend answers
// "Session expired" (AppError::Unauthorized) the pair is refreshed once and
// the request repeated with the new token. A refused refresh (the backend
// refused the refresh token, or there is none) emits "force-logout" and
// fails with "Session expired"; a refresh that could not reach the backend,
// or met an outage, fails with its own error and keeps the sign-in. The one
// rule of every command that calls the backend with the session's token.
template <typename T>
using SessionRequest = std::function<boost::asio::awaitable<Result<T>>(std::string access_token)>;

// What a session request runs on.
struct SessionAccess {
  const backend::SupabaseClient& supabase;
  AsyncRwLock<app::AppState>& state;
  platform::CredentialStore& store;
  app::EventEmitter& events;
};

// With the access token the caller found (get_session_tokens); afterwards
// `access_token` holds the token of the last request sent.
template <typename T>
boost::asio::awaitable<Result<T>> with_session_refresh(SessionAccess access, std::string& access_token,
                                                       const SessionRequest<T>& request) {
  auto first = co_await request(access_token);
  if (first || first.error().kind() != AppError::Kind::Unauthorized) co_return first;
  auto fresh = co_await refresh_session_tokens(access.supabase, access.state, access.store, access_token);
  if (!fresh) {
    if (!is_refusal(fresh.error())) co_return std::move(fresh).error();
    emit_force_logout(access.events);
    co_return AppError::unauthorized();
  }
  access_token = std::move(*fresh);
  co_return co_await request(access_token);
}

// The same for a command call, finding the token itself.
boost::asio::awaitable<Result<nlohmann::ordered_json>> with_session_refresh(
    CommandCall& call, const SessionRequest<nlohmann::ordered_json>& request);

// The heartbeat of a connection's backend session record: one beat at once,
// then one every `interval` while the state is "connected" or
// "reconnecting" (a relay that does not answer for a while is still this
// connection, which may come back) and the session in AppState is still
// `session_id`; it ends at the first wake-up at which either is no longer
// so. The record itself is ended by the tunnel's ending (tunnel_ending.h). It holds no lock across a request and always uses
// the AppState access token.
boost::asio::awaitable<void> session_heartbeat_loop(std::shared_ptr<AsyncRwLock<app::AppState>> state,
                                                    std::shared_ptr<backend::SupabaseClient> supabase,
                                                    Uuid session_id, std::chrono::steady_clock::duration interval);

// Starts the loop above as a task of its own on the core's runtime.
void start_session_heartbeat(app::Core& core, Uuid session_id, std::chrono::steady_clock::duration interval);

}  // namespace quorvel::commands
