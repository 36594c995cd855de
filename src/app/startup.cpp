/*
 * Runs the client's start-up in a fixed order. It installs logging, lets a running instance take
 * over, and builds four services plus the ad-block service with its fallback folder. It then
 * builds the core, gives the shell its invoke handler and set-up step, and builds the application
 * context on a thread with a large stack. Last come the shell's event loop and the core's stop,
 * bounded by a deadline. Any failing step writes one line to the environment's error stream and
 * returns 101 through stop. The set-up step runs inside the shell once its window exists; it links
 * the core to the app handle, the tray and the deep-link handler, and copies the TUN driver file.
 */
#include "app/startup.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <ostream>
#include <system_error>

#include "adblock/adblock_service.h"
#include "adblock/fallback_folder.h"
#include "app/deep_link.h"
#include "app/tray_menu.h"
#include "util/async_rw_lock.h"
#include "util/log.h"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;

// Shared logger; its name is the prefix of every record written here, as in "ERROR
// quorvel_client_lib: ...", which the tests match.
const log::Logger kLog{"quorvel_client_lib"};

// Writes the message with a newline, flushed by endl, and returns 101, the one status that every
// start-up failure in run ends with.
int stop(std::ostream& err, const std::string& message) {
  err << message << std::endl;
  return 101;
}

// Tries the service on <local app data>/quorvel first. On any failure it logs one error record and
// builds the service on the fallback folder instead.
Result<std::shared_ptr<adblock::AdblockService>> build_adblock(StartupEnvironment& env) {
  // Starts as an error so that a local path that exists but is relative, which neither branch
  // takes, also falls through to the fallback.
  Result<std::shared_ptr<adblock::AdblockService>> service = AppError::other("local application-data folder unknown");
  // Without the per-user folder the service goes straight to its private
  // fallback: the current folder is never used for its key.
  if (auto local = env.local_app_data(); local && local->is_absolute()) {
    service = env.create_adblock(*local / "quorvel");
  } else if (!local) {
    // The local folder lookup failed: its own error is the one logged below, e.g. "no known
    // folder".
    service = local.error();
  }
  if (service) return service;
  kLog.error("Failed to initialize adblock service, using dummy", {{"error", service.error()}});
  auto fallback = env.fallback_folder();
  // No fallback folder either; run turns this error into a 101 stop.
  if (!fallback) return fallback.error();
  // The fallback result goes back unlogged, and run reports its failure.
  return env.create_adblock(*fallback);
}

}  // namespace

// Hands fn's address to the new thread as its argument. This holds only because the thread is
// joined before returning, so fn outlives it.
Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return AppError::other(std::strerror(rc));
  if (int rc = pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) {
    // Once init has succeeded, every return path destroys the attributes.
    pthread_attr_destroy(&attr);
    return AppError::other(std::strerror(rc));
  }
  // A lambda without captures converts to the plain function pointer that pthread_create needs,
  // and calls fn back through the void* argument.
  auto entry = [](void* data) -> void* {
    (*static_cast<const std::function<void()>*>(data))();
    return nullptr;
  };
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, entry, const_cast<std::function<void()>*>(&fn));
  // The attributes are not needed after the create call, whether or not it succeeded.
  pthread_attr_destroy(&attr);
  if (rc != 0) return AppError::other(std::strerror(rc));
  // The blocking join keeps the caller's locals that fn captured alive, and makes fn's effects
  // visible when this returns.
  pthread_join(thread, nullptr);
  return ok();
}

// Existing sources are tried in order until one copies; missing sources are skipped without a
// record, and a failed copy logs a warning and moves on.
void copy_tun_driver(const std::string& file_name, const std::function<Result<fs::path>()>& executable,
                     const std::function<std::optional<fs::path>()>& resource_folder) {
  auto exe = executable();
  if (!exe) return;
  const fs::path exe_dir = exe->parent_path();
  const fs::path target = exe_dir / file_name;
  std::error_code ec;
  // symlink_status counts even a dangling link at the target as present, so it is never
  // overwritten; an error in ec reads as absent.
  if (fs::exists(fs::symlink_status(target, ec))) return;
  std::vector<fs::path> candidates;
  if (auto resources = resource_folder()) {
    candidates = {*resources / file_name, *resources / "resources" / file_name};
  } else {
    candidates = {exe_dir / "resources" / file_name};
  }
  for (const auto& source : candidates) {
    if (!fs::exists(source, ec)) continue;
    // With copy_options::none the copy fails if the target appeared in the meantime; ec then holds
    // the reason logged below.
    if (fs::copy_file(source, target, fs::copy_options::none, ec)) {
      kLog.info("Copied wintun.dll to exe directory", {{"from", source.string()}});
      return;
    }
    kLog.warn("Failed to copy wintun.dll", {{"error", ec.message()}, {"from", source.string()}});
  }
}

// The order is fixed: the tray comes before the driver copy and the deep-link handler. A tray
// failure returns before both, and the shell then reports SetupFailed.
Status setup(AppHandle& app, const StartupEnvironment& env, Core& core) {
  core.attach(app);
  // Tray item ids go to the core's tray_action instead of the default tray handler.
  if (auto built = build_tray(app, [&core](std::string_view id) { core.tray_action(id); }); !built) return built;
  if (env.tun_driver_file) copy_tun_driver(*env.tun_driver_file, env.current_executable, env.resource_folder);
  app.on_open_urls([&core](const std::vector<std::string>& urls) { core.open_urls(urls); });
  return ok();
}

// Every failure before the event loop returns 101 with one line on err; after the loop, the loop's
// own status is returned.
int run(WindowShell& shell, StartupEnvironment& env) {
  // err must be set: every failure message goes there.
  std::ostream& err = *env.err;

  // 1. Logging.
  if (auto installed = env.install_logging(); !installed) return stop(err, "Unable to install global subscriber");

  // A second start only hands its deep links to the running instance; it
  // builds none of the shared objects, so it cannot disturb the first one.
  if (auto handed_over = shell.hand_over_to_running_instance(env.arguments)) return *handed_over;

  // 2 to 6. The services, in their order.
  CoreServices services;
  // These four makers do not fail, so their results are stored without checks.
  services.supabase = env.make_supabase();
  services.app_state = env.make_app_state();
  services.tunnel = env.make_tunnel();
  services.pkce = env.make_pkce();
  auto service = build_adblock(env);
  // Reached only when both the local and the fallback attempt failed, or there was no fallback
  // folder.
  if (!service) return stop(err, "Fallback adblock init should not fail: " + service.error().display());
  // Moves the built service out of its shared_ptr into the lock wrapper the core holds.
  services.adblock = std::make_shared<AsyncRwLock<adblock::AdblockService>>(std::move(**service));

  // The core and its runtime, whose threads run from here on.
  Core core(env.make_platform ? env.make_platform() : PlatformBundle{}, std::move(services), env.command_handler,
            env.core_options);
  // The core's threads already run at this point, before any window exists.
  if (env.on_core) env.on_core(core);

  // 7. The window shell: the way across to the core and the set-up step.
  shell.set_invoke_handler(core.invoke_handler());
  // The set-up step captures env and core by reference. Both live until run returns, which is
  // after shell.run has ended.
  shell.set_setup([&env, &core](AppHandle& app) { return setup(app, env, core); });

  // 8. The application configuration, on its own thread.
  std::optional<Result<AppContext>> context;
  std::string failure;
  // Exceptions are caught inside the thread, because run_on_thread_with_stack does not catch them;
  // failure keeps their message.
  auto thread = run_on_thread_with_stack(kConfigThreadStack, [&] {
    try {
      context.emplace(env.generate_app_context());
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
  });
  if (!thread) return stop(err, "unable to create thread with 8MiB stack: " + thread.error().display());
  // Three cases: no context (fn threw, and failure holds the message), an error result (its text
  // replaces failure), or a context to run with.
  if (!context || !*context) {
    if (context) failure = context->error().display();
    return stop(err, "failed to create the generated application context: " + failure);
  }

  // 9. The event loop, then the orderly stop.
  ShellRun ran = shell.run(**context, env.arguments);
  switch (ran.outcome) {
    case ShellRun::Outcome::BuildFailed:
      return stop(err, "error while running the application: " + (ran.error ? ran.error->display() : ""));
    case ShellRun::Outcome::SetupFailed:
      return stop(err, "error while setting up the application: " + (ran.error ? ran.error->display() : ""));
    case ShellRun::Outcome::Exited:
      break;
  }
  // Stops the core by the deadline now + stop_limit, 5 s by default. finished is false if the core
  // missed it, yet the exit status is still the loop's.
  const bool finished = core.stop(std::chrono::steady_clock::now() + env.stop_limit);
  if (env.on_stopped) env.on_stopped(finished);
  return ran.exit_status;
}

}  // namespace quorvel::app
