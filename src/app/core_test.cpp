#include "app/core.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <iostream>
#include <chrono>
#include <future>
#include <stdexcept>
#include <latch>
#include <mutex>
#include <random>
#include <thread>

#include <unistd.h>

#include <filesystem>

#include "adblock/adblock_service.h"
#include "app/app_state.h"
#include "app/fake_app_handle.h"
#include "app/shutdown.h"
#include "platform/testing/idle_tun_device.h"
#include "tunnel/tunnel_manager.h"
#include "tunnel/tunnel_platform.h"
#include "util/async_rw_lock.h"
#include "util/blocking.h"
#include "util/log.h"
#include "util/testing/time_scale.h"

namespace quorvel::app {
namespace {

// A dispatcher of one command: "ping" answers "pong"; every other name fails.
CommandHandler test_command_handler() {
  return [](std::string name, nlohmann::ordered_json, CommandContext&) -> boost::asio::awaitable<CommandResult> {
    if (name == "ping") co_return nlohmann::ordered_json("pong");
    co_return AppError::other("Command " + name + " not found");
  };
}

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A gate a fake blocking call waits on; opened by the test (or at its end).
struct Gate {
  std::promise<void> promise;
  std::shared_future<void> opened = promise.get_future().share();
  std::once_flag once;
  void open() {
    std::call_once(once, [&] { promise.set_value(); });
  }
};

// Records the OS steps; `restore_dns` can be made to hang until a gate opens.
class FakeNetwork final : public platform::NetworkConfig {
 public:
  Status set_dns_servers(const std::vector<std::string>&) override { return note("set dns"); }
  Status configure_routes(asio::ip::address_v4, asio::ip::address_v4) override { return note("configure routes"); }
  Status restore_routes(asio::ip::address_v4) override { return note("restore routes"); }
  Status restore_dns() override {
    if (hang_restore) hang_restore->opened.wait();
    return note("restore dns");
  }
  std::vector<std::string> steps() {
    std::lock_guard lock(mutex);
    return journal;
  }
  std::shared_ptr<Gate> hang_restore;

 private:
  Status note(std::string step) {
    std::lock_guard lock(mutex);
    journal.push_back(std::move(step));
    return ok();
  }
  std::mutex mutex;
  std::vector<std::string> journal;
};

class FakeTunnelPlatform final : public tunnel::TunnelPlatform {
 public:
  Result<std::unique_ptr<platform::TunDevice>> open_adapter(const asio::any_io_executor&, std::array<std::uint8_t, 4>,
                                                           std::uint16_t) override {
    return std::unique_ptr<platform::TunDevice>(std::make_unique<quorvel::testing::IdleTunDevice>());
  }
  platform::NetworkConfig& network() override { return network_; }
  // No loop: the socket and the adapter go at once, on the runtime that
  // owns them.
  void spawn_packet_loop(const asio::any_io_executor&, tunnel::PacketLoopArgs args) override {
    std::lock_guard lock(mutex);
    on_failure = std::move(args.on_failure);
    on_relay_answering = std::move(args.on_relay_answering);
    ++loops;
  }
  // What the last loop tells of the relay, from the loop's own thread as
  // the real one does.
  void relay_answers(bool answering) {
    std::function<void(bool)> tell;
    {
      std::lock_guard lock(mutex);
      tell = on_relay_answering;
    }
    tell(answering);
  }
  // Ends the last loop as a deleted adapter would.
  void end_loop(const AppError& failure) {
    std::function<void(const AppError&)> fail;
    {
      std::lock_guard lock(mutex);
      fail = on_failure;
    }
    fail(failure);
  }
  std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
  bonding::BondedConnection start_bonding(const boost::asio::any_io_executor&,
                                                  bonding::BondedConnectionConfig config) override {
    return bonding::make_bonded_connection(config);  // no tasks: nothing of this machine is touched
  }

  FakeNetwork network_;
  std::atomic<int> loops{0};
  std::mutex mutex;
  std::function<void(const AppError&)> on_failure;
  std::function<void(bool)> on_relay_answering;
};

tunnel::ConnectRequest connect_request() {
  tunnel::ConnectRequest r;
  r.assigned_ip = asio::ip::make_address_v4("10.66.0.2");
  r.private_key.fill(7);
  r.server_public_key.fill(9);
  r.endpoint_address = asio::ip::make_address("127.0.0.1");
  r.endpoint_port = 51820;
  r.dns_servers = {"10.66.0.1"};
  return r;
}

// Runs what the core posted to the fake shell's thread until `done`.
template <typename Done>
bool pump_until(FakeAppHandle& app, Done done) {
  const auto give_up = std::chrono::steady_clock::now() + testing::scaled(30s);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    if (app.run_posted() == 0) std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Fixture {
  inline static int fixtures = 0;
  std::filesystem::path adblock_dir;
  Fixture() {
    services.tunnel = std::make_shared<AsyncRwLock<tunnel::TunnelManager>>(tunnel_platform);
    // No OS access in the options: the service touches no system setting.
    adblock_dir = std::filesystem::temp_directory_path() /
                  ("quorvel-core-test-" + std::to_string(::getpid()) + "-" + std::to_string(++fixtures));
    auto service = adblock::AdblockService::create(adblock_dir);
    if (!service) throw std::runtime_error(service.error().display());
    services.adblock = std::make_shared<AsyncRwLock<adblock::AdblockService>>(std::move(**service));
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(adblock_dir, ec);
  }
  std::unique_ptr<Core> make(CommandHandler handler = test_command_handler()) {
    return std::make_unique<Core>(PlatformBundle{}, services, std::move(handler), CoreOptions{.worker_threads = 2});
  }
  // Bounded, so that a runtime held up by blocking work fails the test
  // instead of hanging it.
  template <typename T>
  T on(Core& core, asio::awaitable<T> task) {
    auto done = asio::co_spawn(core.executor(), std::move(task), asio::use_future);
    if (done.wait_for(testing::scaled(30s)) != std::future_status::ready)
      throw std::runtime_error("the runtime did not get to it");
    return done.get();
  }
  // A core with the page attached and a tunnel up that the state calls
  // connected; null when the connect failed.
  std::unique_ptr<Core> make_connected() {
    services.app_state = AppState::create();
    auto core = make();
    core->attach(app);
    if (!connect(*core)) return nullptr;
    auto set_connected = [state = services.app_state]() -> asio::awaitable<void> {
      (co_await state->write())->connection_state = tunnel::ConnectionState::connected();
    };
    on(*core, set_connected());
    return core;
  }
  Status connect(Core& core) {
    auto tunnel = services.tunnel;
    auto up = [tunnel]() -> asio::awaitable<Status> {
      auto manager = co_await tunnel->write();
      co_return co_await manager->connect(connect_request());
    };
    return on(core, up());
  }

  std::shared_ptr<FakeTunnelPlatform> tunnel_platform = std::make_shared<FakeTunnelPlatform>();
  CoreServices services;
  FakeAppHandle app;
};

TEST(CoreTest, PageCommandRunsOnTheRuntimeAndIsAnsweredOnTheShellsThread) {
  Fixture f;
  std::atomic<bool> ran_on_runtime{false};
  std::string seen_args;
  auto core = f.make([&](std::string name, nlohmann::ordered_json args, CommandContext& context)
                         -> asio::awaitable<CommandResult> {
    ran_on_runtime = context.core.on_runtime();
    seen_args = args.dump();
    if (name == "echo") co_return args;
    co_return AppError::other("Unknown command: " + name);
  });
  f.app.windows = {"main"};
  core->attach(f.app);
  const auto shell_thread = std::this_thread::get_id();
  std::optional<Result<std::string>> echoed, unknown, malformed;
  std::thread::id answered_on;
  log::ScopedCapture capture;
  core->invoke("echo", R"({"a":[1,2]})", [&](Result<std::string> r) {
    answered_on = std::this_thread::get_id();
    echoed.emplace(std::move(r));
  });
  core->invoke("nope", "{}", [&](Result<std::string> r) { unknown.emplace(std::move(r)); });
  core->invoke("echo", "{not json", [&](Result<std::string> r) { malformed.emplace(std::move(r)); });
  ASSERT_TRUE(pump_until(f.app, [&] { return echoed && unknown && malformed; }));
  ASSERT_TRUE(*echoed);
  EXPECT_EQ(**echoed, R"({"a":[1,2]})");
  EXPECT_EQ(answered_on, shell_thread);
  EXPECT_TRUE(ran_on_runtime.load());
  ASSERT_FALSE(*unknown);
  EXPECT_EQ(unknown->error().display(), "Unknown command: nope");
  ASSERT_FALSE(*malformed);
  bool logged = false;
  for (const auto& line : capture.lines()) {
    if (line.find("quorvel_client_lib::core: Command answered command=echo ok=true on_runtime=true") !=
        std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

TEST(CoreTest, TrayActionsAndDeepLinksGoThroughTheRuntime) {
  Fixture f;
  auto core = f.make();
  f.app.windows = {"main"};
  core->attach(f.app);
  core->tray_action("connect");
  core->tray_action("disconnect");
  core->open_urls({"quorvel://auth/callback?code=x", "quorvel://other"});
  auto events = [&] {
    std::lock_guard lock(f.app.posted_mutex);
    return f.app.events;
  };
  ASSERT_TRUE(pump_until(f.app, [&] { return events().size() == 3; }));
  // Connect and disconnect keep their order; the deep link arrives on its own.
  auto got = events();
  std::vector<RecordingEventEmitter::Event> tray;
  for (const auto& e : got) {
    if (e.name != "oauth-callback") tray.push_back(e);
  }
  EXPECT_EQ(tray, (std::vector<RecordingEventEmitter::Event>{{"tray-connect", "null"}, {"tray-disconnect", "null"}}));
  EXPECT_EQ(std::count(got.begin(), got.end(),
                       RecordingEventEmitter::Event{"oauth-callback", R"("quorvel://auth/callback?code=x")"}),
            1);

  // Show and Quit act on the window, so they come back to the shell's thread.
  core->tray_action("show");
  core->tray_action("quit");
  ASSERT_TRUE(pump_until(f.app, [&] { return f.app.exit_status.has_value(); }));
  EXPECT_EQ(f.app.calls, (std::vector<std::string>{"show main", "focus main", "exit 0"}));
}

// The tray follows the core's own announcements of the connection state; a
// "connected" names the session's city, looked up after the announcement,
// and a later announcement is never overwritten by that lookup finishing
// last.
TEST(CoreTest, TheTraysTooltipFollowsTheAnnouncedStateInOrder) {
  Fixture f;
  f.services.app_state = AppState::create();
  auto core = f.make();
  core->attach(f.app);
  auto hold = std::make_shared<Gate>();
  // Opened whatever happens, so that a failing check does not leave a
  // runtime thread waiting at the stop.
  struct OpenAtEnd {
    std::shared_ptr<Gate> gate;
    ~OpenAtEnd() { gate->open(); }
  } open_at_end{hold};
  auto held = std::make_shared<std::promise<void>>();
  auto with_session = [state = f.services.app_state, hold, held]() -> asio::awaitable<void> {
    auto app = co_await state->write();
    tunnel::ConnectionInfo info;
    info.exit_server.city = "Oslo";
    app->session = info;
    held->set_value();
    // The city's lookup waits here while the next state is announced.
    hold->opened.wait();
  };
  asio::co_spawn(core->executor(), with_session(), asio::detached);
  held->get_future().wait();
  core->emit("connection-state-changed", R"("connecting")");
  core->emit("connection-state-changed", R"("connected")");
  core->emit("connection-state-changed", R"({"error":{"message":"The server did not answer."}})");
  core->emit("tray-connect", "null");  // not a state
  ASSERT_TRUE(pump_until(f.app, [&] { return f.app.tooltips.size() == 2; }));
  hold->open();
  // The lookup ends and hands its text to the shell's thread (the one thing
  // posted from now on); its "connected" is older than the error shown.
  const auto give_up = std::chrono::steady_clock::now() + testing::scaled(30s);
  while (f.app.run_posted() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the city's lookup did not end";
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(f.app.tooltips, (std::vector<std::string>{"Quorvel - Connecting\u2026", "Quorvel - Error"}));

  const struct {
    const char* payload;
    const char* tooltip;
  } rows[] = {
      {R"("connected")", "Quorvel - Connected to Oslo"},
      {R"("reconnecting")", "Quorvel - Reconnecting\u2026"},
      {R"("disconnecting")", "Quorvel - Disconnecting\u2026"},
      {R"("disconnected")", "Quorvel - Disconnected"},
  };
  for (const auto& row : rows) {
    core->emit("connection-state-changed", row.payload);
    EXPECT_TRUE(pump_until(f.app, [&] { return f.app.tooltips.back() == row.tooltip; }))
        << row.payload << " shows " << f.app.tooltips.back();
  }
  EXPECT_TRUE(core->stop(std::chrono::steady_clock::now() + 30s));
}

TEST(CoreTest, StopTakesTheTunnelDownOnceAndRefusesLaterCommands) {
  Fixture f;
  auto core = f.make();
  ASSERT_TRUE(f.connect(*core));
  EXPECT_TRUE(core->stop(std::chrono::steady_clock::now() + 30s));
  EXPECT_TRUE(core->stop(std::chrono::steady_clock::now() + 30s));  // a second signal: nothing again
  auto steps = f.tunnel_platform->network_.steps();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "restore dns"), 1);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "restore routes"), 1);
  std::optional<Result<std::string>> late;
  core->invoke("ping", "{}", [&](Result<std::string> r) { late.emplace(std::move(r)); });
  ASSERT_TRUE(late && !*late);
  EXPECT_EQ(late->error().display(), "Shutting down");
}

TEST(CoreTest, ATunnelWhoseLoopEndedByItselfIsPutBackAndThePageTold) {
  Fixture f;
  auto core = f.make_connected();
  ASSERT_TRUE(core);

  f.tunnel_platform->end_loop(AppError::tunnel("The tunnel adapter failed: File descriptor in bad state"));
  const std::string error = R"({"error":{"message":"The tunnel adapter failed: File descriptor in bad state"}})";
  auto told = [&] {
    std::lock_guard lock(f.app.posted_mutex);
    for (const auto& e : f.app.events) {
      if (e.name == "connection-state-changed" && e.payload == error) return true;
    }
    return false;
  };
  ASSERT_TRUE(pump_until(f.app, told)) << "the page is told the error state";
  auto steps = f.tunnel_platform->network_.steps();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "restore routes"), 1) << "routes put back";
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "restore dns"), 1) << "DNS put back";
  auto state = [app = f.services.app_state]() -> asio::awaitable<tunnel::ConnectionState> {
    co_return (co_await app->read())->connection_state;
  };
  EXPECT_EQ(f.on(*core, state()),
            tunnel::ConnectionState::error("The tunnel adapter failed: File descriptor in bad state"));
  auto disconnect = [tunnel = f.services.tunnel]() -> asio::awaitable<Status> {
    co_return co_await (co_await tunnel->write())->disconnect();
  };
  const Status down = f.on(*core, disconnect());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().display(), "Not connected");
  EXPECT_TRUE(f.connect(*core)) << "a later connect works";
  EXPECT_TRUE(core->stop(std::chrono::steady_clock::now() + 30s));
}

// The relay falls silent and answers again in quick turns (a lossy road):
// whatever the order the runtime's threads follow the turns in, the state
// and the page's last word end on what the relay last did.
TEST(CoreTest, TheStateFollowsTheRelaysLastTurnHoweverQuickTheTurns) {
  Fixture f;
  auto core = f.make_connected();
  ASSERT_TRUE(core);
  auto state = [app = f.services.app_state, tunnel = f.services.tunnel]() -> asio::awaitable<tunnel::ConnectionState> {
    // Behind whatever follower already waits for either lock.
    (void)(co_await tunnel->read())->connected();
    co_return (co_await app->write())->connection_state;
  };
  auto last_told = [&] {
    std::lock_guard lock(f.app.posted_mutex);
    for (auto e = f.app.events.rbegin(); e != f.app.events.rend(); ++e)
      if (e->name == "connection-state-changed") return e->payload;
    return std::string();
  };
  std::mt19937 random(11);
  bool answering = true;
  for (int round = 0; round < 2000; ++round) {
    // Each round ends on the other word from the last, so the page is told.
    const int turns = 1 + 2 * static_cast<int>(random() % 20);
    for (int turn = 0; turn < turns; ++turn) f.tunnel_platform->relay_answers(answering = !answering);
    const auto want = answering ? tunnel::ConnectionState::connected() : tunnel::ConnectionState::reconnecting();
    const std::string told = tunnel::connection_state_to_json(want);
    ASSERT_TRUE(pump_until(f.app, [&] { return f.on(*core, state()) == want && last_told() == told; }))
        << "round " << round << ": the page was last told " << last_told();
    // Nothing still on its way changes it afterwards.
    for (int drain = 0; drain < 3; ++drain) f.on(*core, state());
    f.app.run_posted();
    ASSERT_EQ(f.on(*core, state()), want) << "round " << round;
    ASSERT_EQ(last_told(), told) << "round " << round;
  }
  EXPECT_TRUE(core->stop(std::chrono::steady_clock::now() + 30s));
}

TEST(CoreTest, AHungCleanUpStepIsGivenUpAtTheDeadline) {
  Fixture f;
  auto gate = std::make_shared<Gate>();
  auto core = f.make();
  ASSERT_TRUE(f.connect(*core));
  f.tunnel_platform->network_.hang_restore = gate;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(core->stop(start + 200ms));
  // Generous: the deadline is 200 ms; the bound only catches a stop that waits for the hung command.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  core.reset();
  gate->open();
}

// With more backend calls stalled than their pool has threads, a tunnel
// command on the runtime still runs through: it completes while every one of
// them is provably still waiting.
TEST(CoreTest, StalledBackendCallsDoNotHoldUpTheTunnel) {
  Fixture f;
  auto core = f.make();
  constexpr int kStalled = 40;
  auto gate = std::make_shared<Gate>();
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < kStalled; ++i) {
    auto stalled = [gate, &started, &finished]() -> asio::awaitable<void> {
      auto call = [gate, &started] {
        started.fetch_add(1);
        gate->opened.wait();
      };
      co_await run_blocking(BlockingKind::Network, call);
      finished.fetch_add(1);
    };
    asio::co_spawn(core->executor(), stalled, asio::detached);
  }
  while (started.load() < 16) std::this_thread::sleep_for(1ms);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.connect(*core));
  auto tunnel = f.services.tunnel;
  auto down = [tunnel]() -> asio::awaitable<Status> { co_return co_await (co_await tunnel->write())->disconnect(); };
  ASSERT_TRUE(f.on(*core, down()));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(finished.load(), 0);
  std::cout << "tunnel up and down with " << started.load() << " backend calls stalled: "
            << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us\n";
  gate->open();
  while (finished.load() < kStalled) std::this_thread::sleep_for(1ms);
}

// After the orderly stop, a backend call still stalled neither delays the
// exit nor changes its status.
TEST(CoreDeathTest, ExitIsPromptWhileABackendCallIsStalled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        Fixture f;
        auto core = f.make([](std::string, nlohmann::ordered_json, CommandContext&) -> asio::awaitable<CommandResult> {
          auto stalled = [] { std::this_thread::sleep_for(60s); };
          co_await run_blocking(BlockingKind::Network, stalled);
          co_return nlohmann::json(nullptr);
        });
        core->invoke("sign_in", "{}", [](Result<std::string>) {});
        while (blocking_calls_in_flight() == 0) std::this_thread::sleep_for(1ms);
        const bool finished = core->stop(std::chrono::steady_clock::now() + 5s);
        core.reset();
        std::exit(finish_process(finished ? 0 : 3));
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
}  // namespace quorvel::app
