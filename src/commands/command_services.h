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
#include <memory>

#include "app/app_state.h"
#include "app/event_emitter.h"
#include "backend/supabase_client.h"
#include "commands/user_file_turns.h"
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
  // Where the per-user preferences live, and whose turn it is to write them.
  std::shared_ptr<platform::KnownFolders> folders;
  std::shared_ptr<UserFileTurns> user_file_turns = std::make_shared<UserFileTurns>();
  // Towards the page; outlives the call.
  app::EventEmitter* events = nullptr;
  // Pause between two session heartbeats.
  std::chrono::steady_clock::duration heartbeat_interval = std::chrono::seconds(60);
};

}  // namespace quorvel::commands
