// CommandServices: what the connection, server, location and bonding
// commands run on, gathered from the core and the command layer's own
// dependencies once per call. Tests fill it with fakes (an in-memory
// credential store, a temporary folder, a tunnel manager over a fake
// platform, a recording emitter).
//
//   CommandServices services{.supabase = core.supabase(), .app_state = core.app_state(), ...};
//   CommandResult info = co_await connect(services, entry, exit);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "app/app_state.h"
#include "app/arrival_order.h"
#include "app/event_emitter.h"
#include "backend/supabase_client.h"
#include "platform/credential_store.h"
#include "platform/known_folders.h"
#include "tunnel/tunnel_manager.h"
#include "util/async_rw_lock.h"

namespace quorvel::commands {

struct CommandServices {
  std::shared_ptr<backend::SupabaseClient> supabase;
  std::shared_ptr<AsyncRwLock<app::AppState>> app_state;
  std::shared_ptr<AsyncRwLock<tunnel::TunnelManager>> tunnel;
  // The OS credential store: the token pair and the WireGuard key.
  std::shared_ptr<platform::CredentialStore> credentials;
  // Where the per-user preferences live.
  std::shared_ptr<platform::KnownFolders> folders;
  // The core's arrival order and this call's place in it (0: none, the
  // call counts as sent when it asks for a turn).
  std::shared_ptr<app::ArrivalOrder> arrival_order = std::make_shared<app::ArrivalOrder>();
  std::uint64_t arrival = 0;
  // Towards the page; outlives the call.
  app::EventEmitter* events = nullptr;
  // Pause between two session heartbeats.
  std::chrono::steady_clock::duration heartbeat_interval = std::chrono::seconds(60);
};

}  // namespace quorvel::commands
