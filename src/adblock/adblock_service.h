// AdblockService: everything browser filtering needs, in one shared object
// built once at start-up on the per-user data folder (files in its
// sub-folder "adblock"): the root certificate, the filter-list catalogue and
// the engine, the statistics, the system-proxy switch, the QUIC block rule,
// and the three long-lived tasks while blocking is on (proxy server, daily
// list update, proxy watchdog).
//
//   auto service = AdblockService::create(local_app_data / "quorvel", options);
//   Status on = co_await (*service)->start();       // lists, engine, proxy, system proxy, QUIC, tasks
//   co_await (*service)->add_to_whitelist("example.com");   // applies to the next request
//   co_await (*service)->stop();                    // everything as before
//
// Every operation is safe from any number of tasks at once: start and stop
// take turns on a lifecycle lock of the service's own, whitelist changes on
// a lock of theirs, downloads and reloads on the list manager's and the
// engine's. No operation holds one of them across a download or an engine
// build except the operation that needs that very step, so the commands
// that only read (status, level, whitelist, statistics) answer at once
// while a list server stalls. A stop cancels every list download (a
// start's first one, a manual or the daily update) and a level change
// cancels the updates, so neither waits for a slow list host; a start whose
// download a stop cancelled notices it was called off, and a start's first
// download ends after first_download_deadline at the latest. A caller that
// must first wait for the write side a start holds calls that start off
// (call_off_start, call_off_downloads) before it waits. Callers therefore
// need only the read side of the lock around the shared service, and a copy
// of the service is a second handle on the same one (an update runs on
// such a copy, without the lock).
//
// Without OS access in the options (tests, the start-up sequence's own
// tests) the service touches no system setting: without a root store of
// the options a start fails at the root certificate, and with one at the
// system proxy.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adblock/adblock_engine.h"
#include "adblock/filter_lists.h"
#include "adblock/proxy_watchdog.h"
#include "adblock/quic.h"
#include "adblock/stats.h"
#include "adblock/sysproxy.h"
#include "platform/command_runner.h"
#include "platform/root_store.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/result.h"

namespace quorvel::adblock {

// What the proxy server is started with.
struct ProxyLaunch {
  std::filesystem::path ca_cert_path;
  std::filesystem::path ca_key_path;
  boost::asio::ip::tcp::endpoint listen_addr;
  std::shared_ptr<filter_engine::FilterEngineHolder> engine;
  SharedAdblockStats stats;
  // The engine's sample of checked requests (may be null).
  std::shared_ptr<RecentRequests> recent_requests;
};

// A proxy server that was started: it serves until stopped or until it
// fails for good.
class RunningProxy {
 public:
  virtual ~RunningProxy() = default;
  virtual void stop() = 0;
  virtual bool finished() const = 0;
  virtual boost::asio::ip::tcp::endpoint local_endpoint() const = 0;
};

// Starts a proxy server; fails when it cannot serve (nothing listens then).
using ProxyLauncher =
    std::function<Result<std::shared_ptr<RunningProxy>>(boost::asio::any_io_executor, const ProxyLaunch&)>;

// The intercepting proxy server of proxy/. `extra_upstream_ca` is trusted
// for origins besides the system's roots, and `idle_timeout` replaces the
// idle limit of its connections (tests that scale their waits).
ProxyLauncher mitm_proxy_launcher(std::optional<std::filesystem::path> extra_upstream_ca = std::nullopt,
                                  std::optional<std::chrono::seconds> idle_timeout = std::nullopt);

// A start's failure when the root could not be made trusted (the install
// failed, was refused, or did not reach the store), before the store's
// reason, in the words the page shows after "Failed to start adblock: ".
inline constexpr std::string_view kRootNotTrusted =
    "The ad-block root certificate could not be installed where your browsers read it";

// A stop's failure when the user's own system proxy settings did not go
// back, in the words the page shows.
inline constexpr std::string_view kProxyNotPutBack =
    "Your system proxy settings could not be put back, so ad blocking stays on";

struct AdblockServiceOptions {
  // OS access. Without a runner and without both factories the service
  // changes no system setting (see the top of this file).
  std::shared_ptr<platform::CommandRunner> runner;
  SettingsFactory make_settings;        // default: the platform's
  RulesFactory make_rules;              // default: the platform's
  GuardianStarter start_guardian;       // null: no guardian processes
  // Replaces a whole file below the data folder; the program hands in one
  // that writes with the desktop user's rights. Default:
  // write_file_atomically.
  FileWriter write_file;
  // The user's root store, made to trust the root at every start and by
  // install_root_ca (null: the platform's, given a runner; without one and
  // without a store every start fails).
  std::shared_ptr<platform::RootStore> root_store;
  // Whether a listener of this user's own is at the proxy's address (the
  // start-up clean-up); default: the listener's owner, asked of the OS.
  std::function<bool(const std::string&, std::uint16_t)> proxy_listening;
  // Install the crash hooks at each start (tests of the lifecycle leave the
  // process's handlers alone).
  bool install_crash_hooks = true;

  ListDownloadOptions lists;
  // Default: mitm_proxy_launcher().
  ProxyLauncher launch_proxy;
  boost::asio::ip::tcp::endpoint proxy_addr{boost::asio::ip::make_address_v4("127.0.0.1"), kProxyPort};
  std::chrono::nanoseconds update_period{std::chrono::hours(24)};
  // How long a start's first download (no lists on disk yet) may take as a
  // whole; past it the download counts as failed and the start goes on
  // with what is on disk (the embedded list, and any list already written).
  std::chrono::milliseconds first_download_deadline{std::chrono::seconds(90)};
  ProxyWatchdogOptions watchdog;
  // Clock of the update loop (null: the system clock).
  std::shared_ptr<Clock> clock;
};

class AdblockService {
 public:
  // Loads or makes the root certificate under data_folder/"adblock" (fails
  // with "Failed to initialize certificate manager: ..."), prepares the
  // catalogue at "Standard" and an empty engine, and removes a system-proxy
  // setting or QUIC rule a crashed earlier run left behind. Starts nothing.
  static Result<std::shared_ptr<AdblockService>> create(const std::filesystem::path& data_folder,
                                                        AdblockServiceOptions options = {});
  AdblockService(const AdblockService&) = default;
  AdblockService& operator=(const AdblockService&) = default;
  AdblockService(AdblockService&&) noexcept = default;
  AdblockService& operator=(AdblockService&&) noexcept = default;
  ~AdblockService();

  // data_folder/"adblock".
  const std::filesystem::path& folder() const;
  const std::filesystem::path& data_dir() const;
  // True from a successful start to the next stop.
  bool running() const;

  // --- on and off ------------------------------------------------------------
  // Brings blocking up: the root certificate is made trusted in the
  // user's root store (installed when it is not there) before the proxy
  // starts and before the system proxy names it. Fails with "Failed to
  // ensure embedded filter list", kRootNotTrusted and the store's reason,
  // "Failed to start proxy server", "Port 9898 is in use by another
  // program, so ad blocking cannot start" (the port of the proxy's
  // address), "Failed to enable system proxy" (the
  // proxy it started is stopped again) or "Adblock start was called off"
  // (a stop came while the lists downloaded); a failed start leaves nothing
  // switched on. A start while running is a warning and success, unless the
  // proxy task has ended: then blocking is brought up anew.
  boost::asio::awaitable<Status> start() const;
  // When a start was asked for, for a caller that must first wait for its
  // turn (the write side of the lock around the shared service). Starts and
  // call-offs are ordered by the number their callers give them (the core
  // numbers each command as it arrives, before any of them runs): a start
  // is called off by every call-off numbered after it, whenever that runs,
  // also before the start itself has begun, and by none numbered before
  // it. Without a number (or with 0, which no command is given) a start
  // comes after every call-off so far, and a call-off reaches every start
  // asked for so far.
  struct StartAsked {
    std::uint64_t order = 0;
  };
  StartAsked ask_start(std::uint64_t order = 0) const;
  // True when a start numbered after `order` has been asked for.
  bool start_asked_after(std::uint64_t order) const;
  boost::asio::awaitable<Status> start(StartAsked asked) const;
  // Calls off the starts asked for before it (numbered before `order`;
  // without one, every start asked for so far), cancels the list downloads
  // under way, then takes blocking down. Nothing more happens when not
  // running. Fails with kProxyNotPutBack when the user's system proxy
  // settings did not go back: blocking then stays on as it was, its proxy
  // serving the settings that still name it, and a later stop tries again.
  // The program's own end cannot keep a proxy serving: it asks for
  // TakeDownAnyway, which takes everything down on the runtime all the same
  // (the saved copy stays for the next start, and the system proxy's drop
  // switches off what still names the proxy).
  enum class IfProxyNotPutBack { StayOn, TakeDownAnyway };
  boost::asio::awaitable<Status> stop(std::uint64_t order = 0,
                                      IfProxyNotPutBack if_not_put_back = IfProxyNotPutBack::StayOn) const;
  // What a stop does before it waits for its turn, for callers that must
  // first wait for a lock a start holds (the write side around the shared
  // service): a start under way or waiting, if asked for before `order`
  // (without one: any asked for so far), is called off ("Adblock start was
  // called off", its first download ended within about a second) and the
  // list downloads are cancelled. Any thread, no lock needed; the stop
  // itself still has to follow.
  void call_off_start(std::uint64_t order = 0) const;
  // What a level change does before it waits for its turn: the list
  // downloads under way end (a start's first one counts as failed, and that
  // start goes on with what is on disk). Any thread, no lock needed.
  void call_off_downloads() const;

  // --- lists and level -------------------------------------------------------
  FilterLevel filter_level() const;
  // Another level than the current one cancels the updates under way (they
  // fetch the old level's lists).
  void set_filter_level(FilterLevel level) const;
  // One of "Basic", "Standard", "Strict"; else "Invalid filter level: ...".
  Status set_filter_level(std::string_view name) const;
  struct FilterUpdate {
    ListDownload download;
    std::uint64_t rules = 0;  // lines the engine was fed
  };
  // Downloads the lists of the current level and reloads the engine (also
  // when some lists failed: the others are new). Fails when the download
  // fails or is cancelled, or when every list of the level failed ("No
  // filter list could be downloaded: EasyList (status 500), ..."; no
  // reload then), or when the reload fails.
  boost::asio::awaitable<Result<FilterUpdate>> update_filters() const;

  // --- whitelist -------------------------------------------------------------
  boost::asio::awaitable<std::vector<std::string>> load_whitelist() const;
  // Writes "whitelist.json" (atomically), then the exception file, then
  // reloads the engine (failures after the first write are only logged).
  boost::asio::awaitable<Status> save_whitelist(std::vector<std::string> entries) const;
  // Normalised (lower case, trimmed); must be a valid host name ("Invalid
  // domain: ..."); an entry already there changes nothing.
  boost::asio::awaitable<Status> add_to_whitelist(std::string domain) const;
  // Drops every entry equal to the lower-cased text.
  boost::asio::awaitable<Status> remove_from_whitelist(std::string domain) const;

  // --- certificate and statistics --------------------------------------------
  // The path of "rootCA.pem", invalid Unicode replaced.
  std::string ca_cert_path() const;
  // Whether the user's root store holds this very root (asked of the
  // store each time, off the runtime's threads; a root of the same name
  // from an earlier pair does not count); false without a root store or
  // when the store cannot be read.
  boost::asio::awaitable<bool> ca_installed() const;
  // Adds the root to the user's trusted roots: the store's confirmation,
  // once the store holds it. Ad blocking going off leaves it there.
  boost::asio::awaitable<Result<std::string>> install_root_ca() const;
  const SharedAdblockStats& stats() const;
  boost::asio::awaitable<json::Json> stats_snapshot() const;
  boost::asio::awaitable<bool> debug_logging_enabled() const;
  boost::asio::awaitable<void> set_debug_logging(bool enabled) const;
  boost::asio::awaitable<void> reset_stats() const;

  // {"enabled", "ca_installed", "ca_cert_path"}
  boost::asio::awaitable<json::Json> status() const;

  // --- for the proxy and tests -----------------------------------------------
  const std::shared_ptr<AdblockEngine>& engine() const;
  // The proxy's bound address while it runs.
  std::optional<boost::asio::ip::tcp::endpoint> proxy_endpoint() const;

  struct State;

 private:
  explicit AdblockService(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::adblock
