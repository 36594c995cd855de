// The one ending of the tunnel, whatever ends it: the user's disconnect, a
// sign-out, the orderly stop (Quit, a window close, a stop signal), or the
// tunnel itself (its packet loop failed, or the path watch saw a piece of its
// path go, the network helper's end included). Every road comes here, so
// that afterwards the tunnel manager (down), AppState (state and session)
// and the page agree: the state that stands is stored, the session is
// cleared (the heartbeat ends at its next wake-up), and the page is told
// that state last. A failure is left to the caller to answer after that;
// whatever could not be put back stays recorded for the next start.
//
//   TunnelEnding ended = co_await end_tunnel(app_state, tunnel, events, TunnelEnd::Disconnect);
//   // event: "disconnected" (or the error state that stands when nothing was up)
//   if (!ended.outcome) ...  // AppError::NotConnected, or AppError::Tunnel: routes not all removed
//
// It takes the tunnel manager's write lock, lets go of it, then takes the
// AppState write lock: never both at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "app/app_state.h"
#include "app/event_emitter.h"
#include "tunnel/connection_records.h"
#include "util/async_rw_lock.h"
#include "util/result.h"

namespace quorvel::tunnel {
class TunnelManager;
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

// `app_state` may be null (a core without it): then only the tunnel is ended.
boost::asio::awaitable<TunnelEnding> end_tunnel(std::shared_ptr<AsyncRwLock<AppState>> app_state,
                                                std::shared_ptr<AsyncRwLock<tunnel::TunnelManager>> tunnel,
                                                EventEmitter& events, TunnelEnd how);

}  // namespace quorvel::app
