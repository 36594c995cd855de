// Core: the one place the running program lives. It owns the asynchronous
// runtime (one io_context and its worker threads, started before the window
// opens and joined at stop), the long-lived services and the platform pieces
// they were built on. Page commands, tray actions and deep links all enter
// here from the shell's thread; each is logged with its target and handled on
// the runtime. Answers go back on the shell's thread; events go to the page
// from any thread.
//
//   Core core(std::move(platform), std::move(services), command_handler);
//   core.attach(app);                                   // in the set-up step
//   core.invoke("get_auth_state", "{}", reply);         // reply("null") on the shell's thread
//   core.tray_action("connect");                        // emits "tray-connect" from the runtime
//   core.open_urls({"quorvel://auth/callback?code=x"}); // emits "oauth-callback"
//   core.stop(std::chrono::steady_clock::now() + kCleanupLimit);  // once: tunnel down, ad blocking off
//
// Commands are coroutines run by the command handler given at construction
// (the command layer's dispatcher); the core knows no command by name.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_handle.h"
#include "app/arrival_order.h"
#include "app/event_emitter.h"
#include "app/window_shell.h"
#include "util/result.h"

namespace quorvel {
template <typename T>
class AsyncRwLock;
template <typename T>
class AsyncMutex;
}  // namespace quorvel
namespace quorvel::platform {
class KnownFolders;
class CommandRunner;
}  // namespace quorvel::platform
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
class Core;

// The platform pieces the services are built on (the `platform/` factories
// in the program; fakes in tests).
struct PlatformBundle {
  std::shared_ptr<platform::KnownFolders> folders;
  std::shared_ptr<platform::CommandRunner> runner;
};

// The platform of this machine.
PlatformBundle make_platform_bundle();

// The five long-lived services, built once at start-up in this order.
struct CoreServices {
  std::shared_ptr<backend::SupabaseClient> supabase;              // no lock needed
  std::shared_ptr<AsyncRwLock<AppState>> app_state;
  std::shared_ptr<AsyncRwLock<tunnel::TunnelManager>> tunnel;
  std::shared_ptr<AsyncMutex<PkceStore>> pkce;
  std::shared_ptr<AsyncRwLock<adblock::AdblockService>> adblock;
};

// What a command is handed besides its name and arguments.
struct CommandContext {
  Core& core;              // the services, the runtime
  EventEmitter& events;    // towards the page, from any thread
  std::string command;     // the command's name
  // The command's place in the order the commands arrived (from 1), given
  // before any of them runs: commands whose coroutines start on different
  // runtime threads can still tell which of them was sent last (see
  // Core::arrival_order).
  std::uint64_t arrival = 0;
};

// Results keep their keys in the order the records write them.
using CommandResult = Result<nlohmann::ordered_json>;
// The command dispatcher (the command layer's): runs command `name` with its
// argument object on the runtime and answers with the command's JSON value or
// its error.
using CommandHandler = std::function<boost::asio::awaitable<CommandResult>(
    std::string name, nlohmann::ordered_json args, CommandContext& context)>;

// The runtime: an io_context whose unfinished work can be ended on its own.
// Tasks a stop did not finish hold the services (their frames use them), and
// the services hold what was made on the runtime (strands, timers): the
// frames must go while the services are there, and the services while the
// runtime's own machinery is. io_context's destructor does both steps at once,
// after every member declared later is gone.
class Runtime : public boost::asio::io_context {
 public:
  // Destroys every handler still queued (the frames of tasks that did not
  // finish). Only once the threads that ran the runtime have ended.
  void end_unfinished_work() { shutdown(); }
};

struct CoreOptions {
  // Runtime worker threads; 0: two, or more on larger machines (at most 4).
  unsigned worker_threads = 0;
};

class Core : public EventEmitter {
 public:
  // Starts the runtime's threads; nothing runs on them until work arrives.
  Core(PlatformBundle platform, CoreServices services, CommandHandler handler, CoreOptions options = {});
  // Runs `stop` with a 5 s limit when it was not called yet.
  ~Core() override;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // --- the services ----------------------------------------------------------
  const PlatformBundle& platform() const { return platform_; }
  const std::shared_ptr<backend::SupabaseClient>& supabase() const { return services_.supabase; }
  const std::shared_ptr<AsyncRwLock<AppState>>& app_state() const { return services_.app_state; }
  const std::shared_ptr<AsyncRwLock<tunnel::TunnelManager>>& tunnel() const { return services_.tunnel; }
  const std::shared_ptr<AsyncMutex<PkceStore>>& pkce() const { return services_.pkce; }
  const std::shared_ptr<AsyncRwLock<adblock::AdblockService>>& adblock() const { return services_.adblock; }
  // The same service without its lock (null without one), only for what it
  // allows so: calling off a start or its downloads before waiting for the
  // lock that start holds.
  const adblock::AdblockService* adblock_unlocked() const { return adblock_unlocked_.get(); }
  // Numbers the commands as they arrive, and keeps for every stored value
  // the commands set which of them set it last: the value sent last wins.
  const std::shared_ptr<ArrivalOrder>& arrival_order() const { return arrival_order_; }

  // --- the runtime -----------------------------------------------------------
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // True on one of the runtime's worker threads.
  bool on_runtime() const;

  // --- towards the shell -----------------------------------------------------
  // The running shell, from the set-up step on (its main thread). Events
  // emitted before are dropped; replies wait for it.
  void attach(AppHandle& shell);
  // Pushes an event to the page; any thread. Dropped without a shell.
  // Every "connection-state-changed" the page is told is also shown in the
  // tray's tooltip (tray_menu.h), in the order the announcements were made.
  void emit(std::string_view event, std::string_view json_payload) override;
  // Runs `fn` on the shell's thread (dropped without a shell or after stop).
  void post_to_shell(std::function<void()> fn);

  // --- entries (called on the shell's thread) --------------------------------
  // A page command: `args_json` is its argument object as JSON text. The
  // command runs as a coroutine on the runtime; `reply` gets its JSON value
  // as text, or the error, on the shell's thread. After stop: "Shutting
  // down".
  void invoke(const std::string& command, const std::string& args_json, InvokeReply reply);
  // A tray menu item ("show", "connect", "disconnect", "quit"). Tray
  // actions and deep links are handled one at a time, in order.
  void tray_action(std::string_view item_id);
  // Deep links the OS opened the program with.
  void open_urls(const std::vector<std::string>& urls);

  // As a dispatcher for the shell's page bridge.
  InvokeHandler invoke_handler();

  // --- stop --------------------------------------------------------------------
  // The orderly stop, once (later calls wait for the first to end): takes the
  // tunnel down and switches ad blocking off on the runtime, waiting until
  // `deadline` at most; then stops the runtime and joins its threads. Work
  // still pending is abandoned. True when the clean-up finished in time.
  bool stop(std::chrono::steady_clock::time_point deadline);
  // True from the start of the orderly stop on.
  bool stopped() const { return stopping_.load(); }

 private:
  boost::asio::awaitable<void> run_command(std::string command, std::string args_json, std::uint64_t arrival,
                                           InvokeReply reply);
  boost::asio::awaitable<void> clean_up();
  // A tunnel that ended by itself (its loop failed, or its path was taken
  // away): the one ending of every tunnel (tunnel_ending.h) puts its OS
  // changes back, stores its error state without the session and tells the
  // page.
  boost::asio::awaitable<void> settle_ended_tunnel();
  // The relay stopped or started answering handshakes: "connected" becomes
  // "reconnecting" and back, and the page is told. One follower at a time
  // (relay_turns_): a turn that comes while it runs is followed by it.
  void relay_turned();
  boost::asio::awaitable<void> follow_relay();
  // The tray's tooltip after the announcement of a connection state: a
  // "connected" names the city of the session AppState holds.
  void show_in_tray(std::uint64_t announcement, std::string_view state_json);
  boost::asio::awaitable<void> show_connected_in_tray(std::uint64_t announcement);
  void set_tray_tooltip(std::uint64_t announcement, std::string text);

  PlatformBundle platform_;
  CoreServices services_;
  std::shared_ptr<const adblock::AdblockService> adblock_unlocked_;
  CommandHandler handler_;
  // Before the runtime: a command's frame, which holds a turn of it, may go
  // with the runtime.
  std::shared_ptr<ArrivalOrder> arrival_order_ = std::make_shared<ArrivalOrder>();
  Runtime io_;
  // Tray actions and deep links are handled in the order they came.
  boost::asio::strand<boost::asio::io_context::executor_type> entries_{boost::asio::make_strand(io_)};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_running_;
  std::vector<std::thread> workers_;

  mutable std::mutex shell_mutex_;
  AppHandle* shell_ = nullptr;  // under shell_mutex_
  std::vector<std::function<void()>> shell_backlog_;  // posted before attach

  // Announcements of a connection state, numbered as they are made; the
  // tooltip shows the newest one whose text is ready (a "connected" looks
  // its city up first, and a later "disconnected" must not be overwritten
  // by it).
  std::uint64_t tray_announcements_ = 0;  // under shell_mutex_
  std::uint64_t tray_shown_ = 0;  // on the shell's thread

  std::atomic<bool> stopping_{false};
  // Turns of the relay not yet followed; the turn that finds none starts
  // the follower.
  std::atomic<std::uint64_t> relay_turns_{0};
  std::once_flag stop_once_;
  bool stop_finished_in_time_ = true;
};

}  // namespace quorvel::app
