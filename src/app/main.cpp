// The executable quorvel_client: checks elevation (relaunching itself when
// needed) and runs the start-up sequence with the real pieces of this
// platform. It reads no arguments itself: the platform hands them on.
#include <boost/asio/awaitable.hpp>

#include <iostream>
#include <memory>

#include "adblock/adblock_service.h"
#include "app/app_state.h"
#include "app/elevation.h"
#include "app/pkce_store.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "backend/supabase_client.h"
#include "platform/elevation.h"
#include "platform/known_folders.h"
#include "shell/app_config.h"
#include "shell/gtk_shell.h"
#include "shell/instance_handover.h"
#include "tunnel/tunnel_manager.h"
#include "util/async_mutex.h"
#include "util/async_rw_lock.h"
#include "util/log.h"

namespace {

using namespace quorvel;
using boost::asio::awaitable;

const log::Logger kLog{"quorvel_client_lib"};

// Set when the clean-up ran out of time; the process then ends without
// waiting for the steps it gave up on.
bool g_cleanup_abandoned = false;

// Quit, SIGINT and SIGTERM leave the machine as it was: the tunnel is taken
// down and ad blocking switched off, whichever is active.
void shut_down(const app::SharedObjects& objects) {
  std::vector<app::CleanupStep> steps;
  if (auto tunnel = objects.tunnel) {
    steps.push_back([tunnel]() -> awaitable<void> {
      auto manager = co_await tunnel->write();
      if (!manager->connected()) co_return;
      if (auto down = co_await manager->disconnect(); !down) {
        kLog.warn("Failed to disconnect on exit", {{"error", down.error()}});
      }
    });
  }
  if (auto adblock = objects.adblock) {
    steps.push_back([adblock]() -> awaitable<void> {
      auto service = co_await adblock->write();
      service->stop();
    });
  }
  if (!app::run_cleanup_within(std::move(steps), app::kCleanupLimit)) g_cleanup_abandoned = true;
}

int start(platform::Elevation& elevation) {
  auto arguments = elevation.arguments();
  auto folders = platform::make_known_folders();

  app::StartupEnvironment env;
  env.install_logging = [] { return log::install(); };
  env.arguments = arguments;
  env.make_supabase = [] {
    return std::make_shared<backend::SupabaseClient>(backend::default_base_url(), backend::default_anon_key());
  };
  env.make_app_state = [] { return app::AppState::create(); };
  env.make_tunnel = [] { return std::make_shared<AsyncRwLock<tunnel::TunnelManager>>(); };
  env.make_pkce = [] { return app::PkceStore::create(); };
  env.local_app_data = [folders] { return folders->local_app_data(); };
  env.temp_folder = [folders] { return folders->temp_dir(); };
  env.create_adblock = [folders](const std::filesystem::path& data_folder) {
    auto local = folders->local_app_data();
    bool per_user = local && data_folder.parent_path() == *local;
    // Below the user's home the folder is made with the user's rights, so a
    // link planted there cannot lead an elevated process elsewhere.
    Result<std::shared_ptr<adblock::AdblockService>> service = AppError::other("not created");
    auto create = [&]() -> Status {
      if (per_user) (void)folders->create_directories(data_folder);
      service = adblock::AdblockService::create(data_folder);
      return ok();
    };
    if (per_user) {
      Status as_user = folders->as_user(create);
      if (!as_user) service = std::move(as_user).error();
    } else {
      (void)create();
    }
    // Run elevated for a user, the folders below the user's home stay theirs.
    if (service && per_user) {
      (void)folders->hand_to_user(data_folder);
      (void)folders->hand_to_user((*service)->folder());
    }
    return service;
  };
  env.invoke_handler = app::placeholder_invoke_handler();
  env.generate_app_context = [] { return shell::generate_app_context(); };
#ifdef _WIN32
  env.tun_driver_file = "wintun.dll";
#endif
  env.current_executable = [&elevation] { return elevation.current_executable(); };
  env.resource_folder = [] { return std::optional<std::filesystem::path>(); };
  env.shut_down = shut_down;
  env.err = &std::cerr;

  shell::GtkShell shell(arguments);
  return app::run(shell, env);
}

}  // namespace

int main() {
  // Before anything else: a copy elevated for a desktop user becomes that
  // user again, keeping only the network capabilities.
  if (auto settled = quorvel::platform::settle_privileges(); !settled) {
    std::cerr << settled.error().display() << std::endl;
    return 101;
  }
  auto elevation = quorvel::platform::make_elevation();
  // A start while an instance runs (the OAuth return above all) goes to it
  // before any elevation is asked for.
  if (!elevation->is_elevated()) {
    if (auto handed = quorvel::shell::hand_over_if_running("org.quorvel.client", elevation->arguments())) {
      return *handed;
    }
  }
  int status = quorvel::app::ensure_elevated(*elevation, [&] { return start(*elevation); }, std::cerr);
  if (g_cleanup_abandoned) quorvel::app::exit_now(status);
  return status;
}
