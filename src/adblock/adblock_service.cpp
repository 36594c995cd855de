/*
 * Runs the ad-blocking service. A start makes sure filter lists are on disk and loads them into
 * the engine. It then checks and trusts the root certificate, launches a local intercepting proxy,
 * points the system proxy settings at it and turns on the QUIC block, and finally schedules a
 * periodic list update and a watchdog on the proxy. All of this lives in the shared `State` behind
 * `AdblockService`: `lifecycle` serializes bringing things up and taking them down, and
 * `whitelist_turn` serializes whitelist read-modify-write. Starts and stops carry order numbers,
 * so a stop numbered at or after a start calls that start off, and it also ends the start's first
 * list download through a versioned watch.
 */
#include "adblock/adblock_service.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <system_error>

#include <nlohmann/json.hpp>

#include "adblock/cert_manager.h"
#include "adblock/crash_guard.h"
#include "adblock/filter_lists.h"
#include "adblock/proxy/proxy_server.h"
#include "adblock/whitelist.h"
#include "platform/firewall_rule.h"
#include "platform/system_proxy.h"
#include "util/async_mutex.h"
#include "util/atomic_file.h"
#include "util/blocking.h"
#include "util/log.h"
#include "util/periodic_task.h"
#include "util/watch.h"

namespace quorvel::adblock {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

const log::Logger kLog{"quorvel_client_lib::adblock"};

// Adapts a `ProxyServer` to `RunningProxy`: `finished` means the server no longer serves, and
// dropping the adapter stops the server.
class MitmProxy final : public RunningProxy {
 public:
  explicit MitmProxy(std::shared_ptr<proxy::ProxyServer> server) : server_(std::move(server)) {}
  ~MitmProxy() override { server_->stop(); }
  void stop() override { server_->stop(); }
  bool finished() const override { return !server_->serving(); }
  tcp::endpoint local_endpoint() const override { return server_->local_endpoint(); }

 private:
  std::shared_ptr<proxy::ProxyServer> server_;
};

// A coroutine spawned on a strand of its own that can be aborted from any
// thread.
class AbortableTask {
 public:
  // The cancellation signal is held by a shared pointer that the completion handler also captures,
  // so it outlives this object while the coroutine still runs; the handler drops any exception the
  // coroutine ends with.
  template <typename Awaitable>
  AbortableTask(asio::any_io_executor executor, Awaitable task)
      : strand_(asio::make_strand(executor)), signal_(std::make_shared<asio::cancellation_signal>()) {
    auto signal = signal_;
    asio::co_spawn(strand_, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  }
  ~AbortableTask() { abort(); }
  AbortableTask(const AbortableTask&) = delete;
  AbortableTask& operator=(const AbortableTask&) = delete;

  // Moving the signal out makes every call after the first return at once, so terminal
  // cancellation is emitted at most once. It is emitted on the coroutine's own strand, so it never
  // runs concurrently with the coroutine.
  void abort() {
    if (!signal_) return;
    asio::post(strand_, [signal = std::move(signal_)] { signal->emit(asio::cancellation_type::terminal); });
  }

 private:
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<asio::cancellation_signal> signal_;
};

using ProxyTaskSlot = AsyncMutex<std::shared_ptr<RunningProxy>>;

// Converts a path to a string through `utf8_lossy`, for paths handed out as text.
std::string lossy_path(const fs::path& path) { return utf8_lossy(path.string()); }

}  // namespace

// Returns a launcher that captures the extra upstream CA and the idle timeout. Each call builds
// proxy settings from the `ProxyLaunch` and starts a `ProxyServer`; with no idle timeout the
// settings keep their default. A start error is passed through unchanged.
ProxyLauncher mitm_proxy_launcher(std::optional<fs::path> extra_upstream_ca,
                                  std::optional<std::chrono::seconds> idle_timeout) {
  return [extra_upstream_ca, idle_timeout](asio::any_io_executor executor,
                             const ProxyLaunch& launch) -> Result<std::shared_ptr<RunningProxy>> {
    proxy::ProxyServerSettings settings;
    settings.listen_addr = launch.listen_addr;
    settings.ca_cert_path = launch.ca_cert_path;
    settings.ca_key_path = launch.ca_key_path;
    settings.extra_upstream_ca = extra_upstream_ca;
    settings.recent_requests = launch.recent_requests;
    if (idle_timeout) settings.idle_timeout = *idle_timeout;
    auto server = proxy::ProxyServer::start(std::move(executor), settings, launch.engine, launch.stats);
    if (!server) return server.error();
    return std::shared_ptr<RunningProxy>(std::make_shared<MitmProxy>(std::move(*server)));
  };
}

// Everything one service owns, shared by pointer so coroutines that copy `state_` keep it alive
// across their suspensions.
struct AdblockService::State {
  fs::path data_dir;
  fs::path folder;
  std::optional<CertManager> cert_manager;
  std::shared_ptr<AdblockEngine> engine;
  std::shared_ptr<FilterListManager> list_manager;
  SharedAdblockStats stats;
  std::unique_ptr<SystemProxy> system_proxy;
  std::unique_ptr<QuicBlocker> quic_blocker;
  std::optional<CrashGuardTargets> crash_targets;
  std::shared_ptr<platform::RootStore> root_store;
  AdblockServiceOptions options;
  // The writer for every file the service writes; it defaults to an atomic write in `create` and
  // is shared with the list manager and the engine.
  FileWriter write_file;

  // The tasks while running; touched only under `lifecycle`.
  std::shared_ptr<ProxyTaskSlot> proxy_task;
  // Runs the periodic list update; it exists only while the service runs.
  std::unique_ptr<PeriodicTask> update_task;
  // The proxy watchdog; it exists only while the service runs.
  std::unique_ptr<AbortableTask> watchdog_task;

  // Shared with the watchdog: true from a successful system-proxy enable until `stop_locked` gets
  // past the disable.
  std::shared_ptr<std::atomic<bool>> system_proxy_active = std::make_shared<std::atomic<bool>>(false);
  // Set last in a successful start and cleared last in `stop_locked`.
  std::atomic<bool> running{false};
  // The latest numbers of a start asked for and of a call-off: a start is
  // called off once a call-off numbered at or after its own has come.
  std::atomic<std::uint64_t> latest_start_asked{0};
  std::atomic<std::uint64_t> latest_call_off{0};
  // Its version counts the requests to end the list downloads (stops and
  // level changes), which a start's first download waits on.
  std::shared_ptr<Watch<bool>> download_call_offs = std::make_shared<Watch<bool>>(false);
  // Held for a start's final bring-up and for any stop, so the two never interleave.
  AsyncMutex<bool> lifecycle{false};
  // Held around every whitelist read-modify-write and around the start's write of the whitelist
  // rules.
  AsyncMutex<bool> whitelist_turn{false};

  // A destructor cannot await, so the slot is only try-locked; the proxy is stopped only when that
  // lock is free and the slot holds one.
  ~State() {
    // Blocking is taken down by stop(); whatever is still on undoes itself
    // in the objects' destructors (system proxy, QUIC rule).
    if (watchdog_task) watchdog_task->abort();
    if (update_task) update_task->stop();
    if (proxy_task) {
      if (auto slot = proxy_task->try_lock(); slot && **slot) (**slot)->stop();
    }
  }

  fs::path whitelist_path() const { return folder / kWhitelistFile; }

  // The root among the user's trusted roots, installed when it is not.
  asio::awaitable<Status> ensure_root_trusted() {
    // Fails without a root store. Otherwise the trust check runs on the system blocking pool, with
    // copies of the store pointer and of the certificate manager's address; `create` always fills
    // the manager.
    if (!root_store) co_return AppError::other("No root store on this platform");
    auto store = root_store;
    auto* certs = &*cert_manager;
    auto job = [store, certs] { return certs->ensure_trusted(*store); };
    co_return co_await run_blocking(BlockingKind::System, job);
  }

  // True when no proxy task exists, the slot is empty, or the proxy has ended; `start` uses it to
  // tell a live service from one whose proxy died.
  asio::awaitable<bool> proxy_finished() {
    if (!proxy_task) co_return true;
    auto slot = co_await proxy_task->lock();
    co_return !*slot || (*slot)->finished();
  }

  // The caller holds `whitelist_turn`. The directory, writer and JSON text are copied into the
  // blocking job, which creates the folder and writes the file. Only after a successful write does
  // the engine get the new hosts, so a failed save leaves the engine and the file as they were.
  asio::awaitable<Status> save_whitelist_locked(std::vector<std::string> entries) {
    auto dir = folder;
    auto write = write_file;
    auto text = whitelist_json(entries);
    auto job = [dir, write, text]() -> Status {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) return AppError::other(ec.message());
      if (auto written = write(dir / kWhitelistFile, text); !written) return written;
      return ok();
    };
    if (auto saved = co_await run_blocking(BlockingKind::Files, job); !saved) co_return saved;
    co_await engine->update_whitelist(whitelist_rule_hosts(entries));
    kLog.info("Whitelist updated");
    co_return ok();
  }

  // Reads the file on the files blocking pool through `read_whitelist_file`.
  asio::awaitable<std::vector<std::string>> read_whitelist() {
    auto path = whitelist_path();
    auto job = [path] { return read_whitelist_file(path); };
    co_return co_await run_blocking(BlockingKind::Files, job);
  }

  // The start's first download, ended early when a stop or a level change
  // asks (`call_offs` moved past `seen`: the download's own "cancelled"
  // error) or when the deadline passes (an error naming it); lists written
  // before stay. The ending keeps cancelling until the download has
  // returned, so a download that took its stop token just after a cancel
  // is ended too.
  asio::awaitable<Result<ListDownload>> first_download(std::uint64_t seen) {
    using namespace asio::experimental::awaitable_operators;
    // Set once the download returns; `end_early` watches it so it can stop waiting or stop
    // cancelling.
    auto returned = std::make_shared<Watch<bool>>(false);
    auto download = [this, returned]() -> asio::awaitable<Result<ListDownload>> {
      auto got = co_await list_manager->download_lists();
      returned->set(true);
      co_return got;
    };
    bool deadline_passed = false;
    // `deadline_passed` is captured by reference: the `&&` below awaits both coroutines before
    // this frame ends.
    auto end_early = [this, seen, returned, &deadline_passed]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, options.first_download_deadline);
      // Index 0 is a call-off, index 1 the deadline, index 2 a returned download. A download that
      // finishes in 3 s against a 30 s deadline gives 2, and nothing is cancelled. A call-off
      // gives 0: `deadline_passed` stays false and cancelling repeats every 200 ms until the
      // download returns.
      auto woke = co_await (download_call_offs->changed_since(seen) || timer.async_wait(asio::use_awaitable) ||
                            returned->changed_since(0));
      if (woke.index() == 2) co_return;
      deadline_passed = woke.index() == 1;
      while (!returned->get()) {
        list_manager->cancel_downloads();
        timer.expires_after(std::chrono::milliseconds(200));
        (void)co_await (returned->changed_since(0) || timer.async_wait(asio::use_awaitable));
      }
    };
    // Both run concurrently, and the expression ends only when both have finished; its value is
    // the download's result.
    auto got = co_await (download() && end_early());
    // Only a failed download whose end came from the deadline is renamed; a download that
    // succeeded despite a late cancel keeps its result.
    if (!got && deadline_passed) {
      // Truncated to whole seconds: a deadline of 90500 ms reads "Not complete within 90 s".
      const auto limit = std::chrono::duration_cast<std::chrono::seconds>(options.first_download_deadline);
      co_return AppError::other("Not complete within " + std::to_string(limit.count()) + " s");
    }
    co_return got;
  }

  // Takes everything down; under `lifecycle`. When the user's proxy
  // settings did not go back, the desktop still names our proxy: then
  // nothing is taken down and the stop fails, the proxy serving on, unless
  // `down_regardless` (a proxy that has ended, brought up anew at once, or
  // the program's end).
  asio::awaitable<Status> stop_locked(bool down_regardless = false) {
    kLog.info("Stopping adblock service...");
    // The system proxy goes first. If disabling it fails and `down_regardless` is false, the
    // function returns before anything else is touched: the proxy, the tasks and `running` stay as
    // they were.
    if (system_proxy) {
      auto* sp = system_proxy.get();
      auto off = [sp] { return sp->disable(); };
      if (auto done = co_await run_blocking(BlockingKind::System, off); !done) {
        kLog.error("Failed to disable system proxy", {{"error", done.error()}});
        if (!down_regardless) {
          kLog.warn("Adblock service stays on: the system proxy settings still point at it");
          co_return AppError::other(std::string(kProxyNotPutBack));
        }
      }
    }
    // From here the watchdog no longer treats the system settings as pointing at the proxy.
    system_proxy_active->store(false);
    if (quic_blocker) {
      auto* qb = quic_blocker.get();
      auto off = [qb] { return qb->disable(); };
      // A QUIC rule that would not come out is only logged; the stop goes on.
      if (auto done = co_await run_blocking(BlockingKind::System, off); !done) {
        kLog.error("Failed to disable QUIC blocker", {{"error", done.error()}});
      }
    }
    // The watchdog goes first, so it never takes the proxy's end for a failure.
    if (watchdog_task) {
      watchdog_task->abort();
      watchdog_task.reset();
    }
    if (proxy_task) {
      // The slot is emptied under its lock, so a probe waiting on it afterwards sees no proxy
      // rather than a stopped one.
      auto slot = co_await proxy_task->lock();
      if (*slot) std::exchange(*slot, nullptr)->stop();
      slot.unlock();
      proxy_task.reset();
    }
    if (update_task) {
      update_task->stop();
      update_task.reset();
    }
    // Cleared only after every piece is down, so `running()` stays true for as long as anything
    // remains up.
    running.store(false);
    kLog.info("Adblock service stopped");
    co_return ok();
  }
};

Result<std::shared_ptr<AdblockService>> AdblockService::create(const fs::path& data_folder,
                                                               AdblockServiceOptions options) {
  // Checked before `CertManager::create`, so an empty folder gets its own message.
  if (data_folder.empty()) return AppError::other("Failed to initialize certificate manager: no data folder");
  auto certs = CertManager::create(data_folder);
  if (!certs) return AppError::other("Failed to initialize certificate manager: " + certs.error().display());

  auto st = std::make_shared<State>();
  st->data_dir = data_folder;
  st->folder = data_folder / "adblock";
  st->cert_manager.emplace(std::move(*certs));
  // Without a given writer, files are written atomically; the list options get the same writer
  // unless they bring their own.
  st->write_file = options.write_file ? options.write_file : FileWriter([](const fs::path& p, std::string_view t) {
    return write_file_atomically(p, t);
  });
  if (!options.lists.write_file) options.lists.write_file = st->write_file;
  st->list_manager = std::make_shared<FilterListManager>(data_folder, options.lists);
  st->engine = std::make_shared<AdblockEngine>(st->list_manager->lists_dir(), st->write_file,
                                               options.lists.limits());
  st->stats = AdblockStats::create();
  if (!options.launch_proxy) options.launch_proxy = mitm_proxy_launcher();

  // OS access needs a runner, or both factories. Without it there is no system proxy, QUIC blocker
  // or crash target, and `start` then fails at the system-proxy step after launching and stopping
  // the proxy.
  const bool os_access = options.runner || (options.make_settings && options.make_rules);
  if (os_access) {
    auto make_settings = options.make_settings ? options.make_settings : SettingsFactory([](auto runner) {
      return platform::make_system_proxy_settings(std::move(runner));
    });
    auto make_rules = options.make_rules ? options.make_rules : RulesFactory([](auto runner) {
      return platform::make_firewall_rules(std::move(runner));
    });
    // The host and port from `proxy_addr` go both to the settings and to the crash guard, so an
    // emergency reset recognizes the same proxy.
    const std::string host = options.proxy_addr.address().to_string();
    const std::uint16_t port = options.proxy_addr.port();
    const fs::path saved = st->folder / kSavedProxyFileName;
    st->system_proxy = std::make_unique<SystemProxy>(options.runner, host, port,
                                                     SystemProxyOptions{.saved_settings = saved,
                                                                        .write_file = st->write_file,
                                                                        .start_guardian = options.start_guardian,
                                                                        .make_settings = make_settings});
    st->quic_blocker = std::make_unique<QuicBlocker>(
        options.runner, QuicBlockerOptions{.start_guardian = options.start_guardian, .make_rules = make_rules});
    // The crash guard gets its own settings and rules objects from the same factories, separate
    // from those held by `system_proxy` and `quic_blocker`.
    CrashGuardTargets targets;
    targets.proxy = make_settings(options.runner);
    targets.firewall = make_rules(options.runner);
    targets.proxy_host = host;
    targets.proxy_port = port;
    targets.saved_proxy_settings = saved;
    targets.proxy_listening = options.proxy_listening;
    st->crash_targets = targets;
    // A given root store wins; otherwise one is made from the runner, and with neither there is
    // none, so trust checks and installs fail.
    st->root_store = options.root_store  ? options.root_store
                     : options.runner   ? platform::make_root_store(options.runner)
                                        : nullptr;
    // A crashed earlier run may have left our proxy switched on or the rule in.
    cleanup_stale_state(targets);
  } else {
    st->root_store = options.root_store;
  }
  st->options = std::move(options);
  return std::shared_ptr<AdblockService>(new AdblockService(std::move(st)));
}

AdblockService::~AdblockService() = default;

const fs::path& AdblockService::folder() const { return state_->folder; }
const fs::path& AdblockService::data_dir() const { return state_->data_dir; }
// False as well when there is no state.
bool AdblockService::running() const { return state_ && state_->running.load(); }
const std::shared_ptr<AdblockEngine>& AdblockService::engine() const { return state_->engine; }
const SharedAdblockStats& AdblockService::stats() const { return state_->stats; }

namespace {
// Raises `value` to at least `to`, never lowering it: from 3 to 7 it becomes 7, unless another
// thread already raised it to 9, and from 5 to 3 nothing changes. A failed `compare_exchange_weak`
// reloads `seen`, so the loop ends once the value is at least `to`.
void raise_to(std::atomic<std::uint64_t>& value, std::uint64_t to) {
  std::uint64_t seen = value.load();
  while (seen < to && !value.compare_exchange_weak(seen, to)) {
  }
}
}  // namespace

// With order 0, the start is numbered one past the latest call-off, so a stop made earlier does
// not call it off: a latest call-off of 4 gives order 5.
AdblockService::StartAsked AdblockService::ask_start(std::uint64_t order) const {
  if (order == 0) order = state_->latest_call_off.load() + 1;
  raise_to(state_->latest_start_asked, order);
  return {order};
}

// True when a start numbered above `order` has been asked; order 0 never counts.
bool AdblockService::start_asked_after(std::uint64_t order) const {
  return state_ && order != 0 && state_->latest_start_asked.load() > order;
}

// Numbers a fresh start and runs it.
asio::awaitable<Status> AdblockService::start() const { co_return co_await start(ask_start()); }

asio::awaitable<Status> AdblockService::start(StartAsked asked) const {
  auto st = state_;
  // Already running: a live proxy makes this a no-op success, while a dead one is taken down under
  // `lifecycle` and the start proceeds.
  if (st->running.load()) {
    if (!co_await st->proxy_finished()) {
      kLog.warn("Adblock service already running");
      co_return ok();
    }
    // The proxy died (the watchdog has switched the system proxy off):
    // enabling again brings everything up anew.
    kLog.warn("Proxy task has ended, restarting adblock service");
    // `running` is read again under the lock, since a stop may have finished in between; this lock
    // is released at the end of the block.
    auto life = co_await st->lifecycle.lock();
    // The start below points the settings at the new proxy again.
    if (st->running.load()) (void)co_await st->stop_locked(/*down_regardless=*/true);
  }
  // Taken before any download, so a call-off from here on wakes `first_download`.
  const std::uint64_t call_offs_at_start = st->download_call_offs->version();
  // A call-off numbered after this start, also one that ran before the
  // start began (its call-off of the download is then in the past).
  auto called_off = [&st, asked] { return st->latest_call_off.load() >= asked.order; };
  kLog.info("Starting adblock service...");
  if (st->crash_targets && st->options.install_crash_hooks) install_crash_panic_hook(*st->crash_targets);

  // The embedded list must exist; without it the start ends before anything is switched on.
  if (auto embedded = co_await st->list_manager->ensure_embedded_list(); !embedded) {
    kLog.warn("Adblock start failed", {{"error", embedded.error()}});
    co_return AppError::other("Failed to ensure embedded filter list");
  }
  // The first download runs only when no downloaded lists are on disk; later starts use the lists
  // already there.
  if (!st->list_manager->has_downloaded_lists()) {
    // Checked before and after the download, so a stop during the download ends the start as soon
    // as the download returns.
    if (called_off()) {
      kLog.info("Adblock start called off by a stop");
      co_return AppError::other("Adblock start was called off");
    }
    kLog.info("No filter lists on disk, starting initial download...");
    // A level change also moves the watch and cancels this download, but it raises no call-off
    // number, so the start goes on with the lists at hand.
    auto download = co_await st->first_download(call_offs_at_start);
    if (called_off()) {
      kLog.info("Adblock start called off by a stop");
      co_return AppError::other("Adblock start was called off");
    }
    // A failed first download is not fatal: the embedded list is loaded instead.
    if (!download) {
      kLog.warn("Initial filter list download failed, using embedded list", {{"error", download.error()}});
    } else {
      kLog.info("Initial filter list download complete", {{"count", download->written}});
    }
  }
  {
    // The exception file follows whitelist.json, whatever happened to it.
    auto turn = co_await st->whitelist_turn.lock();
    // Read and written under `whitelist_turn`, so a concurrent whitelist save cannot slip between
    // the read and the write.
    auto entries = co_await st->read_whitelist();
    co_await st->engine->write_whitelist_rules(whitelist_rule_hosts(entries));
  }
  // Written before the load, so the first start already blocks them.
  if (auto doh = co_await st->engine->write_builtin_doh_rules(); !doh) {
    static const log::Logger kEngineLog{"quorvel_client_lib::adblock::engine"};
    kEngineLog.warn("Failed to write built-in DoH rules to disk", {{"error", doh.error()}});
  }
  // A failed load leaves the engine blocking nothing, yet the proxy still comes up.
  if (auto rules = co_await st->engine->reload_from_dir(); !rules) {
    kLog.warn("Failed to load filter lists, engine will block nothing", {{"error", rules.error()}});
  } else {
    kLog.info("Filter lists loaded into engine", {{"rules", *rules}});
  }

  // Held through the rest of the start. `running` and the call-off are checked again, since
  // another start may have won or a stop may have come during the download.
  auto life = co_await st->lifecycle.lock();
  if (st->running.load()) {
    kLog.warn("Adblock service already running");
    co_return ok();
  }
  if (called_off()) {
    kLog.info("Adblock start called off by a stop");
    co_return AppError::other("Adblock start was called off");
  }

  // A damaged root pair is named with its remedy, not as a failed proxy.
  auto* certs = &*st->cert_manager;
  // Runs on the files blocking pool; its error is passed through unchanged so the message keeps
  // its remedy.
  auto check_certs = [certs] { return certs->check_files(); };
  if (Status usable = co_await run_blocking(BlockingKind::Files, check_certs); !usable) {
    kLog.error("Adblock start failed", {{"error", usable.error()}});
    co_return usable.error();
  }
  // Browsers must trust the root before the system settings send them to
  // the proxy: without it every HTTPS site fails for them. Nothing is
  // switched on yet, so a failed or declined install changes nothing.
  if (Status trusted = co_await st->ensure_root_trusted(); !trusted) {
    kLog.error("Adblock start failed", {{"error", trusted.error()}});
    co_return AppError::other(std::string(kRootNotTrusted) + ": " + trusted.error().display());
  }
  auto executor = co_await asio::this_coro::executor;
  // The proxy reads rules through the engine's holder, so later reloads reach it without a
  // relaunch.
  ProxyLaunch launch{st->cert_manager->ca_cert_path(), st->cert_manager->ca_key_path(), st->options.proxy_addr,
                     st->engine->holder(), st->stats, st->engine->recent_requests()};
  auto proxy = st->options.launch_proxy(executor, launch);
  if (!proxy) {
    kLog.error("Adblock start failed", {{"error", proxy.error()}});
    // Another program holds the port: said in words, the settings untouched.
    if (proxy.error().text() == proxy::port_in_use_text(launch.listen_addr.port())) co_return proxy.error();
    co_return AppError::other("Failed to start proxy server");
  }
  // The slot is stored into `State` only after the system proxy is on, so a failed enable leaves
  // no proxy task behind.
  auto slot = std::make_shared<ProxyTaskSlot>(*proxy);

  // Stays the failure when there is no system proxy object.
  Status enabled = AppError::other("no system proxy settings on this platform");
  if (st->system_proxy) {
    auto* sp = st->system_proxy.get();
    auto on = [sp] { return sp->enable(); };
    enabled = co_await run_blocking(BlockingKind::System, on);
  }
  if (!enabled) {
    // Nothing is left running: the proxy goes with the failed start.
    (*proxy)->stop();
    kLog.error("Adblock start failed", {{"error", enabled.error()}});
    co_return AppError::other("Failed to enable system proxy");
  }
  st->proxy_task = slot;
  st->system_proxy_active->store(true);

  // A QUIC rule that will not go in is only a warning; blocking still works for traffic through
  // the proxy.
  if (st->quic_blocker) {
    auto* qb = st->quic_blocker.get();
    auto on = [qb] { return qb->enable(); };
    if (auto done = co_await run_blocking(BlockingKind::System, on); !done) {
      static const log::Logger kQuicLog{"quorvel_client_lib::adblock"};
      kQuicLog.warn("Failed to enable QUIC blocker (HTTP3 traffic may bypass proxy)", {{"error", done.error()}});
    }
  }

  // The daily update, first one a period after start, at the level the
  // user has then.
  std::weak_ptr<FilterListManager> lists = st->list_manager;
  std::weak_ptr<AdblockEngine> engine = st->engine;
  PeriodicTask::Tick tick = [lists, engine]() -> asio::awaitable<void> {
    auto manager = lists.lock();
    auto holder = engine.lock();
    if (!manager || !holder) co_return;
    kLog.info("Starting scheduled filter list update");
    // A failed download skips the reload, so the engine keeps its current rules.
    auto download = co_await manager->download_lists();
    if (!download) {
      kLog.error("Filter list update download failed", {{"error", download.error()}});
      co_return;
    }
    kLog.info("Filter list update downloaded", {{"count", download->written}});
    auto rules = co_await holder->reload_from_dir();
    if (!rules) {
      kLog.error("Failed to reload engine after update", {{"error", rules.error()}});
    } else {
      kLog.info("Engine reloaded with updated filter lists", {{"rules", *rules}});
    }
  };
  // `skip_first_tick` puts the first update a full period after the start, not at it.
  st->update_task = std::make_unique<PeriodicTask>(
      executor,
      PeriodicTaskOptions{.interval = st->options.update_period, .skip_first_tick = true, .clock = st->options.clock},
      std::move(tick));

  // Reports None once `stop_locked` has emptied the slot, so the watchdog can tell a stopped proxy
  // from one that ended by itself.
  ProxyTaskProbe probe = [slot]() -> asio::awaitable<ProxyTaskStatus> {
    auto held = co_await slot->lock();
    if (!*held) co_return ProxyTaskStatus::None;
    co_return (*held)->finished() ? ProxyTaskStatus::Finished : ProxyTaskStatus::Running;
  };
  auto targets = st->crash_targets;
  // Runs the crash guard's emergency disable; without OS access there are no targets, and it does
  // nothing.
  std::function<void()> reset = [targets] {
    if (targets) emergency_disable_proxy(*targets);
  };
  st->watchdog_task = std::make_unique<AbortableTask>(
      executor, run_proxy_watchdog(probe, st->system_proxy_active, reset, st->options.watchdog));

  // Set only after every piece is up, so a start that returned early never leaves `running` true.
  st->running.store(true);
  kLog.info("Adblock service started", {{"proxy", (*proxy)->local_endpoint().address().to_string() + ":" +
                                                       std::to_string((*proxy)->local_endpoint().port())}});
  co_return ok();
}

// With order 0, the call-off takes the latest start number asked, calling off every start asked so
// far. Running downloads are then cancelled.
void AdblockService::call_off_start(std::uint64_t order) const {
  if (!state_) return;
  if (order == 0) order = state_->latest_start_asked.load();
  raise_to(state_->latest_call_off, order);
  call_off_downloads();
}

// Setting the watch bumps its version even though the value stays true, which is what
// `first_download` waits on.
void AdblockService::call_off_downloads() const {
  if (!state_) return;
  state_->download_call_offs->set(true);
  // A download under way would otherwise keep its list host's pace: the
  // start's first one, a manual update (ad blocking may be off) or the
  // daily one.
  state_->list_manager->cancel_downloads();
}

// The call-off comes before the lock, so a start still in its first download ends rather than
// holding up the stop. With nothing running, the stop succeeds at once.
asio::awaitable<Status> AdblockService::stop(std::uint64_t order, IfProxyNotPutBack if_not_put_back) const {
  auto st = state_;
  if (!st) co_return ok();
  call_off_start(order);
  auto life = co_await st->lifecycle.lock();
  if (!st->running.load()) co_return ok();
  co_return co_await st->stop_locked(if_not_put_back == IfProxyNotPutBack::TakeDownAnyway);
}

FilterLevel AdblockService::filter_level() const { return state_->list_manager->level(); }

// Downloads are cancelled only when the level actually changes; setting the same level cancels
// nothing.
void AdblockService::set_filter_level(FilterLevel level) const {
  const FilterLevel before = state_->list_manager->level();
  state_->list_manager->set_level(level);
  kLog.info("Filter level changed", {{"level", filter_level_name(level)}});
  if (level != before) call_off_downloads();
}

// An unknown name returns the parse error and leaves the level unchanged.
Status AdblockService::set_filter_level(std::string_view name) const {
  auto level = parse_filter_level(name);
  if (!level) return level.error();
  set_filter_level(*level);
  return ok();
}

// Runs outside `lifecycle`, whether or not the service is running.
asio::awaitable<Result<AdblockService::FilterUpdate>> AdblockService::update_filters() const {
  auto st = state_;
  auto download = co_await st->list_manager->download_lists();
  if (!download) co_return download.error();
  // Not one list new: the engine stays as it is, and the answer says why.
  if (download->written == 0 && !download->failed.empty()) {
    kLog.warn("Manual filter list update wrote no list", {{"failed", download->failed_text()}});
    co_return AppError::other("No filter list could be downloaded: " + download->failed_text());
  }
  auto rules = co_await st->engine->reload_from_dir();
  if (!rules) co_return rules.error();
  if (download->failed.empty()) {
    kLog.info("Manual filter list update complete", {{"lists", download->written}, {"rules", *rules}});
  } else {
    kLog.info("Manual filter list update complete",
              {{"lists", download->written}, {"rules", *rules}, {"failed", download->failed_text()}});
  }
  co_return FilterUpdate{std::move(*download), *rules};
}

asio::awaitable<std::vector<std::string>> AdblockService::load_whitelist() const {
  co_return co_await state_->read_whitelist();
}

asio::awaitable<Status> AdblockService::save_whitelist(std::vector<std::string> entries) const {
  auto st = state_;
  auto turn = co_await st->whitelist_turn.lock();
  co_return co_await st->save_whitelist_locked(std::move(entries));
}

// The domain is normalized before the lock. An entry already present returns success without
// writing anything.
asio::awaitable<Status> AdblockService::add_to_whitelist(std::string domain) const {
  auto st = state_;
  auto normalized = normalize_whitelist_domain(domain);
  if (!normalized) co_return normalized.error();
  auto turn = co_await st->whitelist_turn.lock();
  auto entries = co_await st->read_whitelist();
  for (const auto& entry : entries) {
    if (entry == *normalized) co_return ok();
  }
  entries.push_back(std::move(*normalized));
  co_return co_await st->save_whitelist_locked(std::move(entries));
}

// Only ASCII letters are lowercased and bytes from 0x80 up are left alone, with no further
// normalization. Exact matches are erased, and the file is rewritten even when nothing was
// removed.
asio::awaitable<Status> AdblockService::remove_from_whitelist(std::string domain) const {
  auto st = state_;
  for (auto& c : domain) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x80) c = static_cast<char>(std::tolower(u));
  }
  auto turn = co_await st->whitelist_turn.lock();
  auto entries = co_await st->read_whitelist();
  std::erase(entries, domain);
  co_return co_await st->save_whitelist_locked(std::move(entries));
}

std::string AdblockService::ca_cert_path() const { return lossy_path(state_->cert_manager->ca_cert_path()); }

// Fails without a root store; otherwise the certificate manager's install runs on the system
// blocking pool and its result is returned unchanged.
asio::awaitable<Result<std::string>> AdblockService::install_root_ca() const {
  auto st = state_;
  if (!st->root_store) co_return AppError::other("No root store on this platform");
  auto job = [st]() { return st->cert_manager->install_root_ca(*st->root_store); };
  co_return co_await run_blocking(BlockingKind::System, job);
}

// Builds the snapshot under the stats read lock.
asio::awaitable<json::Json> AdblockService::stats_snapshot() const {
  auto view = co_await state_->stats->read();
  co_return view->snapshot();
}

asio::awaitable<bool> AdblockService::debug_logging_enabled() const {
  auto view = co_await state_->stats->read();
  co_return view->debug_logging_enabled();
}

// The write lock is released before logging.
asio::awaitable<void> AdblockService::set_debug_logging(bool enabled) const {
  {
    auto view = co_await state_->stats->write();
    view->set_debug_logging(enabled);
  }
  kLog.info("Adblock debug logging toggled", {{"enabled", enabled}});
}

asio::awaitable<void> AdblockService::reset_stats() const {
  auto view = co_await state_->stats->write();
  view->reset();
}

// An error from the lookup counts as not installed, the same as having no root store.
asio::awaitable<bool> AdblockService::ca_installed() const {
  auto st = state_;
  if (!st->root_store) co_return false;
  auto job = [st]() {
    auto found = st->cert_manager->installed_in(*st->root_store);
    return found && *found;
  };
  co_return co_await run_blocking(BlockingKind::System, job);
}

// `enabled` reflects `running()` at the time of the call, not whether the proxy is still serving.
asio::awaitable<json::Json> AdblockService::status() const {
  json::Json out = json::Json::object();
  out["enabled"] = running();
  out["ca_installed"] = co_await ca_installed();
  out["ca_cert_path"] = ca_cert_path();
  co_return out;
}

// The slot is only try-locked, so this returns no endpoint when the slot is busy, as well as when
// no proxy runs.
std::optional<tcp::endpoint> AdblockService::proxy_endpoint() const {
  auto slot = state_->proxy_task;
  if (!slot) return std::nullopt;
  auto held = slot->try_lock();
  if (!held || !**held) return std::nullopt;
  return (**held)->local_endpoint();
}

}  // namespace quorvel::adblock
