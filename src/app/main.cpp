// The executable quorvel_client: checks elevation (relaunching itself when
// needed) and runs the start-up sequence with the real pieces of this
// platform. It reads no arguments itself: the platform hands them on.
#include <cstdlib>
#include <iostream>
#include <memory>

#include "adblock/adblock_service.h"
#include "adblock/fallback_folder.h"
#include "app/app_config.h"
#include "app/app_state.h"
#include "app/core.h"
#include "app/elevation.h"
#include "app/pkce_store.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "backend/supabase_client.h"
#include "commands/dispatcher.h"
#include "platform/descriptor_limit.h"
#include "platform/elevation.h"
#include "platform/known_folders.h"
#include "shell/embedded_files.h"
#include "shell/gtk_shell.h"
#include "shell/shell_access.h"
#include "shell/instance_handover.h"
#include "tunnel/change_record.h"
#include "tunnel/tunnel_manager.h"
#include "util/async_mutex.h"
#include "util/async_rw_lock.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "platform/guardian_process.h"

namespace {

using namespace quorvel;

// The ad-block service on this machine's OS pieces: files below the user's
// folder are written with the user's rights, guardian processes undo a
// crash's leftovers.
adblock::AdblockServiceOptions adblock_options(const app::PlatformBundle& bundle,
                                               const std::shared_ptr<platform::KnownFolders>& folders) {
  adblock::AdblockServiceOptions options;
  options.runner = bundle.runner;
#ifndef _WIN32
  options.start_guardian = platform::start_guardian_process;
#endif
  options.write_file = [folders](const std::filesystem::path& path, std::string_view text) -> Status {
    Status written = ok();
    Status as_user = folders->as_user([&] {
      written = write_file_atomically(path, text);
      return ok();
    });
    if (!as_user) return as_user;
    return written;
  };
#ifdef QUORVEL_TEST_HOOKS
  // The test build may trust a stand-in list host's own CA for the list
  // downloads (in place of the system's roots); the program itself cannot.
  if (const char* ca = std::getenv("QUORVEL_TEST_LISTS_CA"); ca && *ca) options.lists.ca_file = ca;
#endif
  return options;
}

int start(platform::Elevation& elevation) {
  auto platform = app::make_platform_bundle();
  auto folders = platform.folders;

  app::StartupEnvironment env;
  env.install_logging = [] {
    auto installed = log::install();
    // Before anything opens sockets: the proxy, the tunnel and the backend
    // client share the one descriptor table.
    if (installed) {
      if (auto raised = platform::raise_descriptor_limit(); !raised)
        log::Logger("quorvel_client_lib").warn("Failed to raise the descriptor limit", {{"error", raised.error().text()}});
    }
    return installed;
  };
  env.arguments = elevation.arguments();
  env.make_platform = [platform] { return platform; };
  env.make_supabase = [] {
    return std::make_shared<backend::SupabaseClient>(backend::default_base_url(), backend::default_anon_key());
  };
  env.make_app_state = [] { return app::AppState::create(); };
  env.make_tunnel = [] {
    // Routes and DNS settings a crashed run left behind go back before
    // anything else touches the network (never in a second instance, which
    // hands over before this).
    tunnel::undo_recorded_changes();
    return std::make_shared<AsyncRwLock<tunnel::TunnelManager>>();
  };
  env.make_pkce = [] { return app::PkceStore::create(); };
  env.local_app_data = [folders] { return folders->local_app_data(); };
  env.fallback_folder = [folders] { return adblock::prepare_fallback_folder(*folders); };
  env.create_adblock = [folders, platform](const std::filesystem::path& data_folder) {
    auto local = folders->local_app_data();
    bool per_user = local && data_folder.parent_path() == *local;
    // Below the user's home the folder is made with the user's rights, so a
    // link planted there cannot lead an elevated process elsewhere.
    Result<std::shared_ptr<adblock::AdblockService>> service = AppError::other("not created");
    auto create = [&]() -> Status {
      if (per_user) (void)folders->create_directories(data_folder);
      service = adblock::AdblockService::create(data_folder, adblock_options(platform, folders));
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
  env.command_handler = commands::make_dispatcher(commands::default_deps(platform.runner));
  env.generate_app_context = [] {
    return app::generate_app_context(
        {shell::embedded_files(), shell::shell_access_list(), shell::content_security_policy()});
  };
#ifdef _WIN32
  env.tun_driver_file = "wintun.dll";
#endif
  env.current_executable = [&elevation] { return elevation.current_executable(); };
  env.resource_folder = [] { return std::optional<std::filesystem::path>(); };
  env.err = &std::cerr;

  shell::GtkShell shell;
#ifdef QUORVEL_TEST_HOOKS
  // The test build hands the events the page receives to end-to-end tests
  // through a file; the program itself has no such way out.
  if (const char* file = std::getenv("QUORVEL_TEST_EVENT_LOG"); file && *file) shell.record_events_to(file);
  // ... and may run a script of theirs in the page, to call commands the way
  // the front end does.
  if (const char* file = std::getenv("QUORVEL_TEST_PAGE_SCRIPT"); file && *file) {
    auto source = read_whole_file(file);
    if (!source) {
      std::cerr << "Cannot read the test page script" << std::endl;
      return 1;
    }
    shell.add_test_page_script(std::move(*source));
  }
#endif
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
  return quorvel::app::finish_process(status);
}
