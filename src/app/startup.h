// The start-up sequence `run`: logging, the hand-over of deep links to an
// instance that already runs, the five services, the core with its runtime
// (its threads start here, before the window), the window shell's
// configuration, the application configuration (built on a thread with an
// 8 MiB stack), then the shell's event loop on the main thread until the
// user quits, and the core's orderly stop.
//
//   StartupEnvironment env = ...;          // real pieces from main.cpp, fakes in tests
//   shell::GtkShell shell;
//   return app::run(shell, env);           // the process's exit status
//
// Exit statuses: the event loop's status (0 after Quit, SIGINT, SIGTERM or
// SIGHUP); 101 when start-up stops, after its message went to `err`.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_config.h"
#include "app/app_handle.h"
#include "app/core.h"
#include "app/stop_limits.h"
#include "app/window_shell.h"
#include "util/result.h"

namespace quorvel::app {

// What `run` builds on. main.cpp supplies the real pieces; each is a seam for
// tests.
struct StartupEnvironment {
  std::function<Status()> install_logging;
  std::vector<std::string> arguments;  // after the program name

  // The platform pieces the core is built on.
  std::function<PlatformBundle()> make_platform;

  // Services 1 to 4; building them does not fail.
  std::function<std::shared_ptr<backend::SupabaseClient>()> make_supabase;
  std::function<std::shared_ptr<AsyncRwLock<AppState>>()> make_app_state;
  std::function<std::shared_ptr<AsyncRwLock<tunnel::TunnelManager>>()> make_tunnel;
  std::function<std::shared_ptr<AsyncMutex<PkceStore>>()> make_pkce;

  // The ad-block service (service 5) and its folders.
  std::function<Result<std::filesystem::path>()> local_app_data;
  // The private folder the service falls back to when it cannot be built
  // on the local one (adblock::prepare_fallback_folder).
  std::function<Result<std::filesystem::path>()> fallback_folder;
  std::function<Result<std::shared_ptr<adblock::AdblockService>>(const std::filesystem::path&)> create_adblock;

  // The command dispatcher the core runs commands with.
  CommandHandler command_handler;
  CoreOptions core_options;
  std::function<Result<AppContext>()> generate_app_context;

  // The TUN driver library copied next to the executable by the set-up step,
  // on platforms that ship one ("wintun.dll"); absent elsewhere.
  std::optional<std::string> tun_driver_file;
  std::function<Result<std::filesystem::path>()> current_executable;
  std::function<std::optional<std::filesystem::path>()> resource_folder;

  // How long the orderly stop may take once the event loop has ended.
  std::chrono::milliseconds stop_limit = kCleanupLimit;
  // Told whether the orderly stop finished in time (tests, the exit path).
  std::function<void(bool finished)> on_stopped;
  // Handed the core once it runs (tests).
  std::function<void(Core&)> on_core;

  std::ostream* err = nullptr;
};

int run(WindowShell& shell, StartupEnvironment& env);

// The set-up step: the core meets the shell, then the tray (its items go to
// the core), the TUN driver copy, the deep-link handler (the core).
Status setup(AppHandle& app, const StartupEnvironment& env, Core& core);

// Copies `file_name` next to the executable from the first candidate that
// copies: the resource folder's file and its "resources" sub-folder's, or,
// without a resource folder, the executable folder's "resources". Skipped
// when the executable is unknown or the target exists.
void copy_tun_driver(const std::string& file_name, const std::function<Result<std::filesystem::path>()>& executable,
                     const std::function<std::optional<std::filesystem::path>()>& resource_folder);

// Runs `fn` on a new thread with a stack of `stack_bytes` and waits for it.
// Fails only when the thread cannot be created.
Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn);

inline constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

}  // namespace quorvel::app
