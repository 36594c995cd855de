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

#include <memory>
#include <optional>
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
  // As last set by the connection commands.
  tunnel::ConnectionState connection_state = tunnel::ConnectionState::disconnected();

  // A new, empty state behind its lock.
  static std::shared_ptr<AsyncRwLock<AppState>> create();

  // Sign-out: back to the initial values, except the server list, which
  // keeps the last fetch.
  void reset_for_logout();
};

}  // namespace quorvel::app
