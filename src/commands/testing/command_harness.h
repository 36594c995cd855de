// Test support: the real core with the real dispatcher over test services
// (a backend client for a given URL, a memory credential store whose calls
// can be made to fail, a recording browser opener), attached to a fake
// shell. `call` sends a page command the way the page bridge does and waits
// for the answer on the fake shell's thread.
//
//   CommandHarness h(stand_in.base_url());
//   Result<std::string> user = h.call("login", R"({"email":"a@b.c","password":"secret1"})");
//   EXPECT_EQ(h.events(), ...);
//
// Header-only, for test executables.
#pragma once

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "adblock/adblock_service.h"
#include "app/app_state.h"
#include "app/core.h"
#include "app/fake_app_handle.h"
#include "app/pkce_store.h"
#include "app/updater.h"
#include "backend/supabase_client.h"
#include "commands/dispatcher.h"
#include "commands/testing/command_fakes.h"
#include "platform/credential_store.h"
#include "tunnel/tunnel_manager.h"
#include "util/async_mutex.h"
#include "util/async_rw_lock.h"
#include "util/testing/time_scale.h"

namespace quorvel::commands::testing {

// A backend URL where nothing listens, for tests that never reach it.
inline constexpr const char* kNoBackend = "http://127.0.0.1:9";

// A command's answer, or its error as the page would show it.
inline std::string text_of(const Result<std::string>& r) { return r ? *r : r.error().display(); }

// A whole file's bytes ("" when it cannot be read).
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

using quorvel::testing::scaled;
using quorvel::testing::time_scale;

// An in-memory credential store. `fail_*` entries make that call fail for
// that entry name ("*" for every entry); `before_get` and `before_set`, when
// set, run first in every read or write (on the caller's thread, without the
// store's lock), so a test can hold a command at its read or write of an
// entry.
class MemoryCredentialStore final : public platform::CredentialStore {
 public:
  Status validate_entry(std::string_view, std::string_view) const override { return ok(); }
  Result<std::optional<std::string>> get(std::string_view service, std::string_view entry) override {
    if (before_get) before_get(entry);
    std::lock_guard lock(mutex_);
    if (fails(fail_get, entry)) return AppError::keychain("no store");
    auto found = entries_.find(key(service, entry));
    if (found == entries_.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  }
  Status set(std::string_view service, std::string_view entry, std::string_view secret) override {
    if (before_set) before_set(entry);
    std::lock_guard lock(mutex_);
    if (fails(fail_set, entry)) return AppError::keychain("write refused");
    entries_[key(service, entry)] = std::string(secret);
    return ok();
  }
  Result<bool> remove(std::string_view service, std::string_view entry) override {
    std::lock_guard lock(mutex_);
    if (fails(fail_remove, entry)) return AppError::keychain("delete refused");
    return entries_.erase(key(service, entry)) > 0;
  }

  std::optional<std::string> value(std::string_view entry) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key("quorvel", entry));
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  }
  void put(std::string_view entry, std::string value) {
    std::lock_guard lock(mutex_);
    entries_[key("quorvel", entry)] = std::move(value);
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  std::set<std::string, std::less<>> fail_get, fail_set, fail_remove;
  std::function<void(std::string_view entry)> before_get, before_set;

 private:
  static std::string key(std::string_view service, std::string_view entry) {
    return std::string(service) + "/" + std::string(entry);
  }
  static bool fails(const std::set<std::string, std::less<>>& set, std::string_view entry) {
    return set.count("*") > 0 || set.count(entry) > 0;
  }
  std::mutex mutex_;
  std::map<std::string, std::string> entries_;
};

// A point a test double stops at until the test lets it go on.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
  }
  bool reached() {
    std::lock_guard lock(mutex_);
    return reached_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

// What a harness is built with besides the backend: the ad-block service's
// options and the updater the update commands use (default: none, they then
// fail). The default service has no OS access (see adblock_service.h), its
// lists come from a loopback port nothing serves and its proxy binds a port
// of its own, so a test touches no fixed port of this machine.
inline adblock::AdblockServiceOptions isolated_adblock_options() {
  adblock::AdblockServiceOptions o;
  o.lists.hosts = adblock::ListHosts::all("https://127.0.0.1:9");
  o.lists.request_timeout = std::chrono::seconds(5);
  o.proxy_addr = {boost::asio::ip::make_address_v4("127.0.0.1"), 0};
  o.proxy_listening = [](const std::string&, std::uint16_t) { return false; };
  o.install_crash_hooks = false;
  return o;
}

struct HarnessSetup {
  adblock::AdblockServiceOptions adblock = isolated_adblock_options();
  std::shared_ptr<const app::Updater> updater;
  // What the tunnel manager runs on (default: this machine's platform); a
  // RecordingTunnelPlatform lets a test connect without touching the OS.
  std::shared_ptr<tunnel::TunnelPlatform> tunnel_platform;
};

// A folder of its own under the system's temporary folder, removed at the end.
class TempFolder {
 public:
  // A given folder is used as it is and kept.
  explicit TempFolder(std::filesystem::path given = {}) : path_(std::move(given)), owned_(path_.empty()) {
    if (!owned_) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-cmd-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    path_ = pattern;
  }
  ~TempFolder() {
    if (!owned_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool owned_;
};

class CommandHarness {
 public:
  explicit CommandHarness(std::string base_url, std::shared_ptr<platform::CredentialStore> store = nullptr,
                          HttpClientOptions http = short_timeouts(), HarnessSetup setup = {},
                          std::filesystem::path data_folder = {})
      : data_(std::move(data_folder)), memory_(std::make_shared<MemoryCredentialStore>()) {
    app::CoreServices services;
    services.supabase = std::make_shared<backend::SupabaseClient>(std::move(base_url), anon_key(), http);
    services.app_state = app::AppState::create();
    services.tunnel = setup.tunnel_platform
                          ? std::make_shared<AsyncRwLock<tunnel::TunnelManager>>(std::move(setup.tunnel_platform))
                          : std::make_shared<AsyncRwLock<tunnel::TunnelManager>>();
    services.pkce = app::PkceStore::create();
    auto adblock = adblock::AdblockService::create(data_.path(), std::move(setup.adblock));
    if (!adblock) throw std::runtime_error(adblock.error().display());
    services.adblock = std::make_shared<AsyncRwLock<adblock::AdblockService>>(std::move(**adblock));
    CommandDeps deps;
    deps.credentials = store ? std::move(store) : memory_;
    deps.open_browser = [this](const std::string& url) -> Status {
      {
        std::lock_guard lock(mutex_);
        opened_.push_back(url);
      }
      if (browser) return browser(url);
      return ok();
    };
    deps.heartbeat_interval = std::chrono::milliseconds(50);
    deps.updater = std::move(setup.updater);
    core_ = std::make_unique<app::Core>(app::PlatformBundle{.folders = scratch_}, std::move(services),
                                        make_dispatcher(std::move(deps)),
                                        app::CoreOptions{.worker_threads = 2});
    app_.windows = {"main"};
    core_->attach(app_);
  }
  ~CommandHarness() { core_->stop(std::chrono::steady_clock::now() + std::chrono::seconds(5)); }

  static HttpClientOptions short_timeouts() {
    HttpClientOptions o;
    o.connect_timeout = std::chrono::seconds(3);
    o.request_timeout = std::chrono::seconds(5);
    return o;
  }
  static std::string anon_key() {
    return "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
           "eyJpc3MiOiJxdW9ydmVsLWxvY2FsIiwicmVmIjoibG9jYWxkZXYiLCJyb2xlIjoiYW5vbiIsImlhdCI6MTc2NTAwMDAwMCwiZXhwIjoyMDgwMDAwMDAwfQ."
           "rn8W0aSO5j-pPaXpxEmkb0X9950SqGZKPelRoEN98yI";
  }

  // Sends one page command and waits (bounded) for its answer: the JSON text
  // of the value, or the error whose display text the page gets.
  Result<std::string> call(const std::string& name, const std::string& args_json = "{}") {
    std::optional<Result<std::string>> answer;
    core_->invoke(name, args_json, [&](Result<std::string> r) { answer.emplace(std::move(r)); });
    // An update builds the engine from whole lists, which a sanitizer build
    // running every suite at once takes more than 30 s for.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30) * time_scale();
    while (!answer) {
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("no answer to " + name);
      if (app_.run_posted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::move(*answer);
  }

  // Sends every command at once and waits (bounded) for all answers, in the
  // order of `calls`; `arrival`, when given, gets the calls' indexes in the
  // order their answers came.
  std::vector<Result<std::string>> call_all(const std::vector<std::pair<std::string, std::string>>& calls,
                                            std::vector<std::size_t>* arrival = nullptr) {
    auto answers = std::make_shared<std::vector<std::optional<Result<std::string>>>>(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      core_->invoke(calls[i].first, calls[i].second, [answers, arrival, i](Result<std::string> r) {
        (*answers)[i].emplace(std::move(r));
        if (arrival) arrival->push_back(i);
      });
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60) * time_scale();
    auto all_in = [&] {
      for (const auto& a : *answers) {
        if (!a) return false;
      }
      return true;
    };
    while (!all_in()) {
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("no answer to every call");
      if (app_.run_posted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<Result<std::string>> out;
    for (auto& a : *answers) out.push_back(std::move(*a));
    return out;
  }

  // Sends one page command without waiting; `done` gets its answer on this
  // thread while `pump_until` runs.
  void send(const std::string& name, const std::string& args_json, std::function<void(Result<std::string>)> done) {
    core_->invoke(name, args_json, std::move(done));
  }
  // Delivers answers and events until `done` holds; false after `limit`
  // (times the run's time scale).
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto give_up = std::chrono::steady_clock::now() + scaled(limit);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      if (app_.run_posted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::vector<app::RecordingEventEmitter::Event> events() {
    std::lock_guard lock(app_.posted_mutex);
    return app_.events;
  }
  // The tray's tooltips, in the order the shell was asked to show them.
  std::vector<std::string> tooltips() { return app_.tooltips; }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  app::Core& core() { return *core_; }
  // The known folders the commands see (all inside one temporary folder).
  quorvel::testing::TempFolders& folders() { return *scratch_; }
  // The per-user data folder the ad-block service was built on (a new
  // temporary one unless one was given).
  const std::filesystem::path& data_folder() const { return data_.path(); }
  MemoryCredentialStore& memory() { return *memory_; }
  // Runs `task` on the core's runtime and waits for it.
  template <typename T>
  T on_runtime(boost::asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      auto done = boost::asio::co_spawn(core_->executor(), std::move(task), boost::asio::use_future);
      if (done.wait_for(scaled(std::chrono::seconds(30))) != std::future_status::ready)
        throw std::runtime_error("runtime stuck");
      done.get();
    } else {
      // Results need not have a default value, which the future asks for.
      auto done = boost::asio::co_spawn(core_->executor(), hold(std::move(task)), boost::asio::use_future);
      if (done.wait_for(scaled(std::chrono::seconds(30))) != std::future_status::ready)
        throw std::runtime_error("runtime stuck");
      return std::move(*done.get());
    }
  }

  // What the fake browser does with the URL it is handed (nothing: success).
  std::function<Status(const std::string&)> browser;

 private:
  template <typename T>
  static boost::asio::awaitable<std::optional<T>> hold(boost::asio::awaitable<T> task) {
    co_return std::optional<T>(co_await std::move(task));
  }

  // First in, last out: the services' and the per-user files live here.
  std::shared_ptr<quorvel::testing::TempFolders> scratch_ = std::make_shared<quorvel::testing::TempFolders>();
  TempFolder data_;  // outlives the core
  std::shared_ptr<MemoryCredentialStore> memory_;
  std::mutex mutex_;
  std::vector<std::string> opened_;
  app::FakeAppHandle app_;
  std::unique_ptr<app::Core> core_;
};

}  // namespace quorvel::commands::testing
