#include "app/core.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <exception>
#include <future>

#include "adblock/adblock_service.h"
#include "app/app_state.h"
#include "app/deep_link.h"
#include "app/pkce_store.h"
#include "app/tray_menu.h"
#include "app/tunnel_ending.h"
#include "backend/supabase_client.h"
#include "platform/command_runner.h"
#include "platform/known_folders.h"
#include "tunnel/tunnel_manager.h"
#include "util/async_mutex.h"
#include "util/async_rw_lock.h"
#include "util/blocking.h"
#include "util/log.h"
#include "util/watch.h"

namespace quorvel::app {
namespace {

namespace asio = boost::asio;

const log::Logger kLog{"quorvel_client_lib::core"};
const log::Logger kStartupLog{"quorvel_client_lib"};

// The core whose worker this thread is, if any.
thread_local const Core* t_runtime_of = nullptr;

unsigned worker_count(unsigned asked) {
  if (asked > 0) return asked;
  return std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u);
}

std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

PlatformBundle make_platform_bundle() {
  return PlatformBundle{.folders = platform::make_known_folders(), .runner = platform::make_command_runner()};
}

Core::Core(PlatformBundle platform, CoreServices services, CommandHandler handler, CoreOptions options)
    : platform_(std::move(platform)), services_(std::move(services)), handler_(std::move(handler)) {
  if (services_.adblock) {
    // A second handle on the shared service, taken while nothing can hold
    // the lock yet.
    if (auto held = services_.adblock->try_read()) {
      adblock_unlocked_ = std::make_shared<const adblock::AdblockService>(**held);
    }
  }
  keep_running_.emplace(io_.get_executor());
  const unsigned count = worker_count(options.worker_threads);
  workers_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    workers_.emplace_back([this] {
      t_runtime_of = this;
      for (;;) {
        try {
          io_.run();
          break;
        } catch (const std::exception& e) {
          // A handler that throws must not take the runtime down with it.
          kLog.error("Runtime task failed", {{"error", e.what()}});
        }
      }
    });
  }
  if (auto tunnel = services_.tunnel) {
    // Before any command can take the lock, so before the first connect.
    auto install = [this, tunnel]() -> asio::awaitable<void> {
      auto manager = co_await tunnel->write();
      manager->on_ended_by_itself([this] { asio::co_spawn(io_, settle_ended_tunnel(), asio::detached); });
      manager->on_relay_answering_changed([this] { relay_turned(); });
    };
    asio::co_spawn(io_, install, asio::detached);
  }
}

void Core::relay_turned() {
  if (relay_turns_.fetch_add(1) == 0) asio::co_spawn(io_, follow_relay(), asio::detached);
}

asio::awaitable<void> Core::follow_relay() {
  using Kind = tunnel::ConnectionState::Kind;
  // The only writer of these two states, one at a time: two followers side
  // by side could let the one that read the older word write, or announce,
  // last. Each pass reads the word after the turns it counts, so the last
  // pass writes what the relay last did; the page and the tray are told
  // under the lock the state is written under, in the order it was written.
  for (;;) {
    const std::uint64_t turns = relay_turns_.load();
    bool up = false;
    bool answering = true;
    {
      auto manager = co_await services_.tunnel->read();
      up = manager->connected();
      answering = manager->relay_answering();
    }
    if (up && services_.app_state) {
      auto app = co_await services_.app_state->write();
      const Kind kind = app->connection_state.kind();
      std::optional<tunnel::ConnectionState> now;
      if (kind == Kind::Connected && !answering) now = tunnel::ConnectionState::reconnecting();
      if (kind == Kind::Reconnecting && answering) now = tunnel::ConnectionState::connected();
      if (now) {
        app->connection_state = *now;
        emit("connection-state-changed", tunnel::connection_state_to_json(*now));
      }
    }
    if (relay_turns_.fetch_sub(turns) == turns) co_return;
  }
}

asio::awaitable<void> Core::settle_ended_tunnel() {
  // Named, not a temporary: GCC 12 destroys a temporary with a destructor
  // twice when its full expression also holds a co_await.
  SessionRecord record{.backend = services_.supabase};
  (void)co_await end_tunnel(services_.app_state, services_.tunnel, *this, TunnelEnd::ByItself, std::move(record));
}

Core::~Core() {
  stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  // The frames of tasks the stop gave up on go first, while the services
  // they use are still here.
  io_.end_unfinished_work();
  if (blocking_calls_in_flight() > 0) {
    // A call still running on a blocking pool may use a service (the
    // backend client's connections, say); the services stay until the
    // process ends, which follows at once.
    static std::mutex mutex;
    static auto* kept = new std::vector<CoreServices>();
    std::lock_guard lock(mutex);
    kept->push_back(std::move(services_));
  }
  // Then the services, before the runtime they made their strands and
  // timers on (a service an unfinished stop left running holds them).
  adblock_unlocked_.reset();
  services_ = CoreServices{};
}

bool Core::on_runtime() const { return t_runtime_of == this; }

void Core::attach(AppHandle& shell) {
  std::vector<std::function<void()>> backlog;
  {
    std::lock_guard lock(shell_mutex_);
    shell_ = &shell;
    backlog.swap(shell_backlog_);
  }
  for (auto& fn : backlog) shell.post_to_main(std::move(fn));
}

void Core::emit(std::string_view event, std::string_view json_payload) {
  // Whoever announces a state (a command, the tunnel's own ending, the
  // relay's silence), the tray hears the same announcement as the page, and
  // in the same order: it is numbered under the lock the page's copy goes
  // out under.
  const bool state_event = event == "connection-state-changed";
  std::uint64_t announcement = 0;
  {
    std::lock_guard lock(shell_mutex_);
    if (!shell_) {
      kLog.debug("Event dropped: no window yet", {{"event", event}});
      return;
    }
    shell_->emit(event, json_payload);
    if (state_event) announcement = ++tray_announcements_;
  }
  if (state_event) show_in_tray(announcement, json_payload);
}

void Core::show_in_tray(std::uint64_t announcement, std::string_view state_json) {
  const auto state = announced_state(state_json);
  if (!state) return;
  if (*state == tunnel::ConnectionState::Kind::Connected && services_.app_state && !stopping_) {
    asio::co_spawn(io_, show_connected_in_tray(announcement), asio::detached);
    return;
  }
  set_tray_tooltip(announcement, tray_tooltip(*state));
}

asio::awaitable<void> Core::show_connected_in_tray(std::uint64_t announcement) {
  std::string city;
  {
    auto app = co_await services_.app_state->read();
    if (app->session) city = app->session->exit_server.city;
  }
  set_tray_tooltip(announcement, tray_tooltip(tunnel::ConnectionState::Kind::Connected, city));
}

void Core::set_tray_tooltip(std::uint64_t announcement, std::string text) {
  post_to_shell([this, announcement, text = std::move(text)] {
    if (announcement <= tray_shown_) return;
    tray_shown_ = announcement;
    AppHandle* shell = nullptr;
    {
      std::lock_guard lock(shell_mutex_);
      shell = shell_;
    }
    if (shell) shell->set_tray_tooltip(text);
  });
}

void Core::post_to_shell(std::function<void()> fn) {
  std::lock_guard lock(shell_mutex_);
  if (stopping_) return;
  if (!shell_) {
    shell_backlog_.push_back(std::move(fn));
    return;
  }
  shell_->post_to_main(std::move(fn));
}

void Core::invoke(const std::string& command, const std::string& args_json, InvokeReply reply) {
  kLog.info("Command received", {{"command", command}});
  if (stopping_) {
    reply(AppError::other("Shutting down"));
    return;
  }
  asio::co_spawn(io_, run_command(command, args_json, arrival_order_->next(), std::move(reply)), asio::detached);
}

asio::awaitable<void> Core::run_command(std::string command, std::string args_json, std::uint64_t arrival,
                                        InvokeReply reply) {
  CommandResult result = AppError::other("Invalid command arguments");
  auto args = nlohmann::ordered_json::parse(args_json, nullptr, false);
  if (!args.is_discarded()) {
    CommandContext context{*this, *this, command, arrival};
    try {
      auto call = handler_(command, std::move(args), context);
      result = co_await std::move(call);
    } catch (const std::exception& e) {
      result = AppError::other(std::string("Command failed: ") + e.what());
    }
  }
  kLog.info("Command answered", {{"command", command}, {"ok", result.has_value()}, {"on_runtime", on_runtime()}});
  Result<std::string> answer = AppError::other("unset");
  if (result) {
    answer = result->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } else {
    answer = std::move(result).error();
  }
  bool attached = false;
  {
    std::lock_guard lock(shell_mutex_);
    attached = shell_ != nullptr;
  }
  if (!attached) {
    // No shell to hand it to (tests, or a call made before the window).
    reply(std::move(answer));
    co_return;
  }
  post_to_shell([reply = std::move(reply), answer = std::move(answer)]() mutable { reply(std::move(answer)); });
}

void Core::tray_action(std::string_view item_id) {
  kLog.info("Tray action", {{"item", item_id}});
  if (stopping_) return;
  asio::post(entries_, [this, item = std::string(item_id)] {
    kLog.info("Tray action handled", {{"item", item}, {"on_runtime", on_runtime()}});
    if (item == "connect") {
      emit("tray-connect", "null");
    } else if (item == "disconnect") {
      emit("tray-disconnect", "null");
    } else if (item == "show" || item == "quit") {
      post_to_shell([this, item] {
        AppHandle* shell = nullptr;
        {
          std::lock_guard lock(shell_mutex_);
          shell = shell_;
        }
        if (shell) on_tray_menu_event(*shell, item);
      });
    }
  });
}

void Core::open_urls(const std::vector<std::string>& urls) {
  kLog.info("Deep links opened", {{"count", urls.size()}});
  if (stopping_) return;
  asio::post(entries_, [this, urls] {
    on_deep_link_urls(*this, urls);
    kLog.info("Deep links handled", {{"count", urls.size()}, {"on_runtime", on_runtime()}});
  });
}

InvokeHandler Core::invoke_handler() {
  return [this](const std::string& command, const std::string& args_json, InvokeReply reply) {
    invoke(command, args_json, std::move(reply));
  };
}

asio::awaitable<void> Core::clean_up() {
  // Both steps at once; each on its own, so one that fails or hangs does
  // not keep the other from running.
  struct Left {
    std::mutex mutex;
    int steps = 0;
  };
  auto left = std::make_shared<Left>();
  std::vector<std::function<asio::awaitable<void>()>> steps;
  if (auto tunnel = services_.tunnel) {
    steps.push_back([this, tunnel, state = services_.app_state]() -> asio::awaitable<void> {
      // A connect waiting for the relay's first handshake holds the lock
      // for up to that wait's limit: stopped first, it puts its tunnel
      // back and lets go at once.
      if (state) {
        auto app = co_await state->write();
        app->connect_cancel.request_stop();
      }
      // Also after the packet loop ended by itself: its routes and DNS
      // settings are put back all the same.
      // The backend's record of the session ends too, within its row of
      // stop_limits.h, well inside this stop's deadline.
      SessionRecord record{.backend = services_.supabase};
      const TunnelEnding ended = co_await end_tunnel(state, tunnel, *this, TunnelEnd::Stop, std::move(record));
      if (!ended.outcome && ended.outcome.error() != AppError::not_connected()) {
        kStartupLog.warn("Failed to disconnect on exit", {{"error", ended.outcome.error()}});
      }
    });
  }
  if (auto adblock = services_.adblock) {
    steps.push_back([adblock, unlocked = adblock_unlocked_, after_every_command = arrival_order_->next()]() -> asio::awaitable<void> {
      // A start holds the write side through its first download: called
      // off first, it lets go of the lock within about a second. Every
      // start sent before the stop is called off, also one whose coroutine
      // has not begun yet.
      if (unlocked) unlocked->call_off_start(after_every_command);
      auto service = co_await adblock->read();
      // The program ends, so nothing would serve on: blocking goes down
      // here on the runtime even when the user's settings did not go back.
      // Their saved copy waits for the next start, and the drop of the
      // system proxy switches off what still points at our proxy.
      if (Status stopped = co_await service->stop(0, adblock::AdblockService::IfProxyNotPutBack::TakeDownAnyway);
          !stopped) {
        kStartupLog.warn("Failed to switch ad blocking off on exit", {{"error", stopped.error()}});
      }
    });
  }
  if (steps.empty()) co_return;
  left->steps = static_cast<int>(steps.size());
  auto finished = std::make_shared<Watch<bool>>(false);
  for (auto& step : steps) {
    asio::co_spawn(io_, std::move(step), [left, finished](std::exception_ptr failure) {
      if (failure) kStartupLog.warn("Clean-up step failed", {{"error", failure_text(failure)}});
      std::lock_guard lock(left->mutex);
      if (--left->steps == 0) finished->set(true);
    });
  }
  co_await finished->wait_until([](bool done) { return done; });
}

bool Core::stop(std::chrono::steady_clock::time_point deadline) {
  std::call_once(stop_once_, [&] {
    {
      std::lock_guard lock(shell_mutex_);
      stopping_ = true;
    }
    kStartupLog.info("Stopping: taking the tunnel down and switching ad blocking off");
    auto cleaned = asio::co_spawn(io_, clean_up(), asio::use_future);
    if (cleaned.wait_until(deadline) == std::future_status::ready) {
      try {
        cleaned.get();
      } catch (const std::exception& e) {
        kStartupLog.warn("Clean-up failed", {{"error", e.what()}});
      }
    } else {
      stop_finished_in_time_ = false;
      kStartupLog.warn("Clean-up did not finish in time");
    }
    {
      std::lock_guard lock(shell_mutex_);
      shell_ = nullptr;
      shell_backlog_.clear();
    }
    // Whatever is still pending (a hung step, a command waiting on the
    // backend) is abandoned: the runtime's threads end now, and the tasks
    // are destroyed with the runtime.
    keep_running_.reset();
    io_.stop();
    for (auto& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
  });
  return stop_finished_in_time_;
}

}  // namespace quorvel::app
