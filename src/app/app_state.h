// AppState: what the commands know about the current session (signed-in
// user, backend tokens, last server list, current connection) between
// calls. It lives behind an AsyncRwLock inside a shared pointer for the
// whole process; readers take the read lock, writers the write lock, for one
// read or one update (fields that belong together change under one lock).
// Nothing of it is written to disk.
//
//   std::shared_ptr<AsyncRwLock<AppState>> state = AppState::create();
//   {
//     auto w = co_await state->write();
//     w->signed_in_user = user;
//     w->access_token = tokens.access_token;
//   }
//   auto r = co_await state->read();
//   if (r->session) ...
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "backend/records.h"
#include "tunnel/connection_records.h"
#include "util/async_rw_lock.h"

namespace quorvel::app {

class AppState {
 public:
  // Relay servers of the last successful fetch, in the backend's order.
  std::vector<backend::RelayServer> server_cache;
  // The session of the tunnel that is up.
  std::optional<tunnel::ConnectionInfo> session;
  std::optional<backend::AuthUser> signed_in_user;
  // Copies of the credential-store entries, the fallback when the store
  // cannot be read.
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  // The copies hold a renewed pair that the credential store refused (both
  // entries, or only "refresh_token"): they are newer than the store's,
  // whose refresh token the backend has already taken back, so they are
  // used and their write tried again until it succeeds.
  bool tokens_unsaved = false;
  // As last set by the connection commands.
  tunnel::ConnectionState connection_state = tunnel::ConnectionState::disconnected();
  // The connect under way, or the last one. Sign-out requests its stop: the
  // connect then brings no tunnel up, or takes down the one it brought up,
  // and fails. The connect keeps a token of it, read without this lock.
  std::stop_source connect_attempt{std::nostopstate};
  // The same connect's stop for a disconnect or the orderly stop, which
  // would otherwise wait behind its wait for the relay's first handshake:
  // it brings no tunnel up, or takes down the one it brought up, and fails
  // with "Disconnected during connect"; the disconnect announces the rest.
  std::stop_source connect_cancel{std::nostopstate};
  // A sign-out is under way: a connect that starts meanwhile fails at once.
  bool signing_out = false;
  // Sign-outs so far: a renewal traded before one keeps none of its pair.
  std::uint64_t sign_outs = 0;

  // A new, empty state behind its lock.
  static std::shared_ptr<AsyncRwLock<AppState>> create();

  // Sign-out: back to the initial values, except the server list, which
  // keeps the last fetch, the count of sign-outs, which goes up, and the
  // connection state: the sign-out's tunnel ending has stored
  // "disconnected" and told the page (app/tunnel_ending.h), and nothing
  // changes it behind the page.
  void reset_for_logout();
};

}  // namespace quorvel::app
