// The one ending of the tunnel, whatever ends it: the user's disconnect, a
// sign-out, the orderly stop (Quit, a window close, a stop signal), or the
// tunnel itself (its packet loop failed, or the path watch saw a piece of its
// path go, the network helper's end included). Every road comes here, so
// that afterwards the tunnel manager (down), AppState (state and session)
// and the page agree: the state that stands is stored, the session is
// cleared (the heartbeat ends at its next wake-up), the page is told that
// state, and the backend's record of that session is ended, within
// kSessionEndLimit (stop_limits.h) whatever the backend does. A failure is
// left to the caller to answer after that; whatever could not be put back
// stays recorded for the next start.
//
//   TunnelEnding ended = co_await end_tunnel(app_state, tunnel, events, TunnelEnd::Disconnect,
//                                            {.backend = supabase, .access_token = token});
//   // event: "disconnected" (or the error state that stands when nothing was up)
//   if (!ended.outcome) ...  // AppError::NotConnected, or AppError::Tunnel: routes not all removed
//
// It takes the tunnel manager's write lock, lets go of it, then takes the
// AppState write lock: never both at once, and neither across the backend's
// request.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/event_emitter.h"
#include "tunnel/connection_records.h"
#include "util/async_rw_lock.h"
#include "util/result.h"
#include "util/uuid.h"

namespace quorvel::tunnel {
class TunnelManager;
}
namespace quorvel::backend {
class SupabaseClient;
}

namespace quorvel::app {

// Who ends the tunnel.
enum class TunnelEnd {
  // The disconnect command, which has announced "disconnecting": the page is
  // always told the state afterwards, also when nothing was up to take down.
  Disconnect,
  // Sign-out and the orderly stop: the page is told when a tunnel went down
  // or the state changed. A sign-out always ends on "disconnected", also
  // from the error state a tunnel that ended by itself left.
  SignOut,
  Stop,
  // The tunnel ended by itself: when it is still the tunnel the page sees as
  // up, it is put back and its error state stored and told. A connect under
  // way announces its own outcome, and a tunnel another road already put
  // back is not ended twice.
  ByItself,
};

struct TunnelEnding {
  // ok when a tunnel was taken down; AppError::NotConnected when there was
  // none; AppError::Tunnel when its routes could not all be removed (the
  // tunnel is down all the same, and what is left stays recorded).
  Status outcome = ok();
  // What stands now, as stored in AppState.
  tunnel::ConnectionState state = tunnel::ConnectionState::disconnected();
};

// Where the backend's record of the connection is ended.
struct SessionRecord {
  // Null: a core without a backend; no record is ended.
  std::shared_ptr<const backend::SupabaseClient> backend;
  // The token the caller found (the commands find it as every command
  // does); none: AppState's copy, as the heartbeat uses.
  std::optional<std::string> access_token;
};

// `app_state` may be null (a core without it): then only the tunnel is ended.
// The record ended is the session this ending cleared from AppState.
boost::asio::awaitable<TunnelEnding> end_tunnel(std::shared_ptr<AsyncRwLock<AppState>> app_state,
                                                std::shared_ptr<AsyncRwLock<tunnel::TunnelManager>> tunnel,
                                                EventEmitter& events, TunnelEnd how, SessionRecord record);

// Ends the backend's record of `session_id`, giving up after
// kSessionEndLimit; a failure is logged only (the backend cleans up
// sessions it never heard end). Every end of a record goes through here:
// the tunnel's endings above and a connect that cannot go on.
boost::asio::awaitable<void> end_session_record(const backend::SupabaseClient& backend, std::string access_token,
                                                Uuid session_id);

}  // namespace quorvel::app
