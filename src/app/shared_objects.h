// SharedObjects: the five long-lived objects built at start-up, in their
// registration order. Each is reference-counted and lives for the whole
// process; the commands reach them through their locks (`supabase` needs
// none). Handed to the window shell's store, from which the command layer
// receives them.
//
//   SharedObjects objects{supabase, app_state, tunnel, pkce, adblock};
//   auto state = co_await objects.app_state->write();
#pragma once

#include <memory>

namespace quorvel {
template <typename T>
class AsyncRwLock;
template <typename T>
class AsyncMutex;
}  // namespace quorvel

namespace quorvel::backend {
class SupabaseClient;
}
namespace quorvel::tunnel {
class TunnelManager;
}
namespace quorvel::adblock {
class AdblockService;
}
namespace quorvel::app {
class AppState;
class PkceStore;

struct SharedObjects {
  std::shared_ptr<backend::SupabaseClient> supabase;            // "supabase"
  std::shared_ptr<AsyncRwLock<AppState>> app_state;             // "appState"
  std::shared_ptr<AsyncRwLock<tunnel::TunnelManager>> tunnel;   // "tunnel"
  std::shared_ptr<AsyncMutex<PkceStore>> pkce;                  // "pkceState"
  std::shared_ptr<AsyncRwLock<adblock::AdblockService>> adblock;  // "adblock"
};

}  // namespace quorvel::app
