/*
 * Tests run from start to stop through a scripted shell and a harness of recording seams over a
 * scratch folder. FakeShell records each shell call. Its run opens window "main", runs the set-up
 * step on its FakeAppHandle, then plays script as the user. Meanwhile pump_until serves the work
 * the core posted, because the core answers on the shell's thread. Harness counts built services,
 * records ad-block folders and the stop callback, and captures err, so each test can check call
 * order, exit status and side effects. TunDriverCopyTest checks copy_tun_driver's candidate order
 * and its log records on a scratch folder of its own.
 */
#include "app/startup.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "adblock/adblock_service.h"
#include "adblock/fallback_folder.h"
#include "app/fake_app_handle.h"
#include "platform/testing/test_folders.h"
#include "util/log.h"
#include "util/testing/time_scale.h"

namespace quorvel::app {
namespace {

// A dispatcher of one command: "ping" answers "pong"; every other name fails.
CommandHandler test_command_handler() {
  // The dispatcher is a coroutine. Its answer is JSON, so "pong" reaches the page as the quoted
  // text checked below.
  return [](std::string name, nlohmann::ordered_json, CommandContext&) -> boost::asio::awaitable<CommandResult> {
    if (name == "ping") co_return nlohmann::ordered_json("pong");
    co_return AppError::other("Command " + name + " not found");
  };
}

namespace fs = std::filesystem;

// The fake shell's main loop: runs what the core posted to the shell's thread
// until `done` (bounded, so a fault fails instead of hanging).
template <typename Done>
void pump_until(FakeAppHandle& app, Done done) {
  // The 30 s bound is scaled by the test time factor, so a stuck core fails the test instead of
  // hanging it.
  const auto give_up = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(30));
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    // Sleeps 1 ms only when nothing was posted, so busy pumping stays fast and idle pumping does
    // not spin.
    if (app.run_posted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Drives the set-up step the way the window shell does: a window "main"
// exists first, then the set-up step runs, then `script` plays the user.
class FakeShell : public WindowShell {
 public:
  // The order of shell calls that run makes, compared whole by the tests.
  std::vector<std::string> calls;
  // When set, hand-over returns this status and run ends with it at once.
  std::optional<int> running_instance_status;
  // Makes run report BuildFailed with "no display" before the set-up step runs.
  bool build_fails = false;
  std::function<void(FakeAppHandle&)> script;
  FakeAppHandle app;
  InvokeHandler invoke;
  SetupStep setup_step;
  // The window label the context carried into run, checked to be "main".
  std::optional<std::string> window_label_at_run;

  std::optional<int> hand_over_to_running_instance(const std::vector<std::string>&) override {
    calls.push_back("hand-over");
    return running_instance_status;
  }
  void set_invoke_handler(InvokeHandler handler) override {
    calls.push_back("invoke-handler");
    invoke = std::move(handler);
  }
  void set_setup(SetupStep setup) override {
    calls.push_back("setup-step");
    setup_step = std::move(setup);
  }
  ShellRun run(const AppContext& context, const std::vector<std::string>&) override {
    calls.push_back("run");
    window_label_at_run = context.config.window.label;
    if (build_fails) return {ShellRun::Outcome::BuildFailed, 101, AppError::other("no display")};
    app.windows = {context.config.window.label};
    // A failing set-up step becomes SetupFailed with status 101, and script never plays.
    if (auto done = setup_step(app); !done) return {ShellRun::Outcome::SetupFailed, 101, done.error()};
    if (script) script(app);
    // The status comes from the handle's exit request, or 0 if the script never asked for one.
    return {ShellRun::Outcome::Exited, app.exit_status.value_or(0), std::nullopt};
  }
};

// The configuration as far as start-up looks at it.
Result<AppContext> test_context() {
  AppContext context;
  context.config.identifier = "org.quorvel.client";
  context.config.window.label = "main";
  return context;
}

// A start-up environment over a scratch folder, with recording seams.
struct Harness {
  Harness() {
    // mkdtemp replaces the XXXXXX with a unique name and creates the folder.
    char tmpl[] = "/tmp/quorvel-startup-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    fs::create_directories(root_ / "local");
    fs::create_directories(root_ / "tmp");
    env_.install_logging = [] { return ok(); };
    // Each service maker returns null and only counts its call, so built_ tells how far start-up
    // got.
    env_.make_supabase = [this] { ++built_; return nullptr; };
    env_.make_app_state = [this] { ++built_; return nullptr; };
    env_.make_tunnel = [this] { ++built_; return nullptr; };
    env_.make_pkce = [this] { ++built_; return nullptr; };
    env_.local_app_data = [this]() -> Result<fs::path> { return root_ / "local"; };
    // Prepares the fallback under root_/tmp, so it lands at the path fallback() names.
    env_.fallback_folder = [this] {
      quorvel::testing::FoldersIn folders(root_ / "tmp");
      return adblock::prepare_fallback_folder(folders);
    };
    // Records each folder the service was asked to use, in order, then builds a real service
    // there.
    env_.create_adblock = [this](const fs::path& folder) {
      adblock_folders_.push_back(folder);
      return adblock::AdblockService::create(folder);
    };
    env_.command_handler = test_command_handler();
    env_.core_options.worker_threads = 2;
    env_.generate_app_context = [] { return test_context(); };
    // Checks, when the core is created, that the ad-block service reached it.
    env_.on_core = [this](Core& core) { core_had_adblock_ = core.adblock() != nullptr; };
    env_.on_stopped = [this](bool finished) {
      ++shutdowns_;
      stop_finished_ = finished;
    };
    env_.err = &err_;
  }
  ~Harness() { fs::remove_all(root_); }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // The fallback data folder: the test's folders have neither a runtime
  // nor a cache folder, so it is the shared one's, named with the uid.
  fs::path fallback() const { return root_ / "tmp" / ("quorvel-fallback-" + std::to_string(::geteuid())); }
  fs::path root_;
  StartupEnvironment env_;
  std::ostringstream err_;
  int built_ = 0;
  int shutdowns_ = 0;
  bool core_had_adblock_ = false;
  bool stop_finished_ = false;
  std::vector<fs::path> adblock_folders_;
};

// The fixture reaches the harness members directly; each test gets a fresh scratch folder.
class StartupTest : public ::testing::Test, public Harness {};

TEST_F(StartupTest, ConfiguresTheShellInOrderAndQuitFromTheTrayEndsWithZeroAfterCleanUp) {
  FakeShell shell;
  // Quit goes through the core's runtime and back to the shell's thread.
  shell.script = [](FakeAppHandle& app) {
    app.menu_handler("quit");
    pump_until(app, [&] { return app.exit_status.has_value(); });
  };
  EXPECT_EQ(run(shell, env_), 0);
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"hand-over", "invoke-handler", "setup-step", "run"}));
  EXPECT_EQ(built_, 4);
  EXPECT_TRUE(core_had_adblock_);
  // A single folder: the local attempt worked, so the fallback was never tried.
  EXPECT_EQ(adblock_folders_, (std::vector<fs::path>{root_ / "local" / "quorvel"}));
  EXPECT_TRUE(fs::is_directory(root_ / "local" / "quorvel" / "adblock"));
  EXPECT_EQ(shell.window_label_at_run, "main");
  // The set-up step built the tray and then registered the deep-link handler.
  EXPECT_EQ(shell.app.calls, (std::vector<std::string>{"tray", "deep-link handler", "exit 0"}));
  // The stop callback ran once and the core finished within its limit.
  EXPECT_EQ(shutdowns_, 1);
  EXPECT_TRUE(stop_finished_);
  EXPECT_EQ(err_.str(), "");
}

// A URL given to the handler that set-up registered must come back as a page event on the shell's
// thread.
TEST_F(StartupTest, DeepLinksReachTheHandlerTheSetUpStepRegistered) {
  FakeShell shell;
  shell.script = [](FakeAppHandle& app) {
    app.urls_handler({"quorvel://auth/callback?code=x"});
    pump_until(app, [&] {
      std::lock_guard lock(app.posted_mutex);
      return !app.events.empty();
    });
  };
  EXPECT_EQ(run(shell, env_), 0);
  // The core emits the URL as a JSON string under oauth-callback.
  EXPECT_EQ(shell.app.events, (std::vector<RecordingEventEmitter::Event>{
                                  {"oauth-callback", R"("quorvel://auth/callback?code=x")"}}));
}

TEST_F(StartupTest, GivenDispatcherAnswersPageCommands) {
  FakeShell shell;
  std::optional<Result<std::string>> pong;
  std::optional<Result<std::string>> unknown;
  shell.script = [&](FakeAppHandle& app) {
    // ping is known and connect is not; both go through the invoke handler the shell was given.
    shell.invoke("ping", "{}", [&](Result<std::string> r) { pong.emplace(std::move(r)); });
    shell.invoke("connect", "{}", [&](Result<std::string> r) { unknown.emplace(std::move(r)); });
    pump_until(app, [&] { return pong && unknown; });
  };
  ASSERT_EQ(run(shell, env_), 0);
  ASSERT_TRUE(pong && *pong);
  // The JSON text of the string pong, quotes included.
  EXPECT_EQ(**pong, "\"pong\"");
  ASSERT_TRUE(unknown && !*unknown);
  EXPECT_EQ(unknown->error().display(), "Command connect not found");
}

// A second log::install fails, so run stops at step one: no shell call and no service built.
TEST_F(StartupTest, LoggerInstalledTwiceStopsWith101BeforeAnythingElse) {
  (void)log::install();  // a logger is already in place
  env_.install_logging = [] { return log::install(); };
  FakeShell shell;
  EXPECT_EQ(run(shell, env_), 101);
  EXPECT_EQ(err_.str(), "Unable to install global subscriber\n");
  EXPECT_TRUE(shell.calls.empty());
  EXPECT_EQ(built_, 0);
}

// Given a running instance's status, run returns it, builds nothing and never calls the stop
// callback.
TEST_F(StartupTest, SecondInstanceHandsOverAndBuildsNothing) {
  FakeShell shell;
  shell.running_instance_status = 0;
  EXPECT_EQ(run(shell, env_), 0);
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"hand-over"}));
  EXPECT_EQ(built_, 0);
  EXPECT_TRUE(adblock_folders_.empty());
  EXPECT_EQ(shutdowns_, 0);
}

// A file named adblock blocks the service's folder under local. The first create fails, one ERROR
// record is logged, and the fallback folder is used.
TEST_F(StartupTest, AdblockFailureOnDataFolderFallsBackWithOneErrorRecord) {
  // A file where the data folder's "adblock" folder should be.
  fs::create_directories(root_ / "local" / "quorvel");
  std::ofstream(root_ / "local" / "quorvel" / "adblock") << "x";
  log::ScopedCapture capture;
  FakeShell shell;
  EXPECT_EQ(run(shell, env_), 0);
  EXPECT_EQ(adblock_folders_, (std::vector<fs::path>{root_ / "local" / "quorvel", fallback()}));
  int errors = 0;
  for (const auto& line : capture.lines()) {
    if (line.find("Failed to initialize adblock service, using dummy") != std::string::npos) {
      ++errors;
      EXPECT_EQ(line.rfind("ERROR quorvel_client_lib: ", 0), 0u) << line;
      EXPECT_NE(line.find("error="), std::string::npos) << line;
    }
  }
  EXPECT_EQ(errors, 1);
  // The fallback folder is private to the user: permission bits 0700.
  struct stat st {};
  ASSERT_EQ(::stat((fallback()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(core_had_adblock_);
}

TEST_F(StartupTest, UnknownLocalFolderNeverUsesTheCurrentFolder) {
  env_.local_app_data = []() -> Result<fs::path> { return AppError::other("no known folder"); };
  FakeShell shell;
  EXPECT_EQ(run(shell, env_), 0);
  // With the local folder unknown, only the fallback is tried.
  EXPECT_EQ(adblock_folders_, (std::vector<fs::path>{fallback()}));
}

// Each case fails in its own way, and in each run stops with 101 after only the hand-over.
TEST_F(StartupTest, FallbackFailureStopsWith101) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> arrange;
  };
  const std::vector<Case> cases = {
      {"service fails on both folders",
       [](Harness& t) {
         // Both creates fail, the local one and the fallback one.
         t.env_.create_adblock = [](const fs::path&) -> Result<std::shared_ptr<adblock::AdblockService>> {
           return AppError::other("disk full");
         };
       }},
      {"the temporary folder is a file",
       [](Harness& t) {
         t.env_.local_app_data = []() -> Result<fs::path> { return AppError::other("none"); };
         // A file where the temporary folder should be makes preparing the fallback folder fail.
         fs::remove_all(t.root_ / "tmp");
         std::ofstream(t.root_ / "tmp") << "x";
       }},
      {"no temporary folder",
       [](Harness& t) {
         t.env_.local_app_data = []() -> Result<fs::path> { return AppError::other("none"); };
         t.env_.fallback_folder = []() -> Result<fs::path> { return AppError::other("no temp"); };
       }},
  };
  for (const auto& c : cases) {
    // Each case gets a new harness, so a case's changes do not reach the next.
    Harness fresh;
    c.arrange(fresh);
    FakeShell shell;
    EXPECT_EQ(run(shell, fresh.env_), 101) << c.name;
    EXPECT_EQ(fresh.err_.str().rfind("Fallback adblock init should not fail: ", 0), 0u) << fresh.err_.str();
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"hand-over"})) << c.name;
  }
}

TEST_F(StartupTest, ConfigurationFailureStopsWith101BeforeTheShellRuns) {
  // Round 0 returns an error result and round 1 throws; both end in the same message, and the
  // shell never runs.
  for (int throws = 0; throws < 2; ++throws) {
    std::ostringstream err;
    // A fresh stream each round, so the prefix check starts from an empty stream.
    env_.err = &err;
    env_.generate_app_context = [throws]() -> Result<AppContext> {
      if (throws) throw std::runtime_error("bad dev url");
      return AppError::config("invalid version \"x\"");
    };
    FakeShell shell;
    EXPECT_EQ(run(shell, env_), 101);
    EXPECT_EQ(err.str().rfind("failed to create the generated application context: ", 0), 0u) << err.str();
    EXPECT_EQ(std::count(shell.calls.begin(), shell.calls.end(), "run"), 0);
  }
}

TEST_F(StartupTest, ConfigurationIsBuiltOnItsOwnThreadWithAnEightMebibyteStack) {
  std::thread::id main_thread = std::this_thread::get_id();
  std::thread::id built_on;
  std::size_t stack = 0;
  env_.generate_app_context = [&] {
    built_on = std::this_thread::get_id();
    pthread_attr_t attr;
    // pthread_getattr_np reads the running thread's actual stack size; it is a GNU extension.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return test_context();
  };
  FakeShell shell;
  EXPECT_EQ(run(shell, env_), 0);
  EXPECT_NE(built_on, main_thread);
  // GE, because the system may round the stack size up.
  EXPECT_GE(stack, std::size_t{8 * 1024 * 1024});
}

// A tray failure ends set-up: no deep-link handler, no driver copy (the executable is never asked
// for), and no stop callback, since run returns 101 before the core's stop.
TEST_F(StartupTest, TrayFailureStopsWith101AfterTheWindowAndSkipsTheRest) {
  env_.tun_driver_file = "wintun.dll";
  bool asked_for_exe = false;
  env_.current_executable = [&]() -> Result<fs::path> {
    asked_for_exe = true;
    return root_ / "bin" / "quorvel_client";
  };
  env_.resource_folder = [] { return std::optional<fs::path>(); };
  FakeShell shell;
  shell.app.tray_failure = AppError::other("no tray host");
  EXPECT_EQ(run(shell, env_), 101);
  EXPECT_EQ(err_.str(), "error while setting up the application: no tray host\n");
  EXPECT_EQ(shell.app.calls, (std::vector<std::string>{"tray"}));  // no deep-link handler
  EXPECT_FALSE(asked_for_exe);                                      // no driver copy
  EXPECT_EQ(shutdowns_, 0);
}

TEST_F(StartupTest, ShellBuildFailureStopsWith101) {
  FakeShell shell;
  shell.build_fails = true;
  EXPECT_EQ(run(shell, env_), 101);
  EXPECT_EQ(err_.str(), "error while running the application: no display\n");
}

// Scratch tree per test; bin_ points at a path that does not exist until a test sets it under
// root_.
class TunDriverCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvel-driver-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(bin_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Copies with the executable in bin_ and the given resource folder, or none.
  void copy(std::optional<fs::path> resources) {
    copy_tun_driver("wintun.dll", [this]() -> Result<fs::path> { return bin_ / "quorvel_client"; },
                    [resources] { return resources; });
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path root_;
  fs::path bin_ = fs::path("/nonexistent");
};

TEST_F(TunDriverCopyTest, CandidatesInOrderWithTheirRecords) {
  bin_ = root_ / "bin";
  fs::create_directories(bin_);
  const fs::path res = root_ / "res";
  fs::create_directories(res / "resources");

  // Nothing to copy: no record at all.
  {
    log::ScopedCapture capture;
    copy(res);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_FALSE(fs::exists(bin_ / "wintun.dll"));
  }
  // The first candidate exists but cannot be copied (a folder), the second can.
  fs::create_directory(res / "wintun.dll");
  std::ofstream(res / "resources" / "wintun.dll") << "second";
  {
    log::ScopedCapture capture;
    copy(res);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("WARN quorvel_client_lib: Failed to copy wintun.dll", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("from=" + (res / "wintun.dll").string()), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "INFO quorvel_client_lib: Copied wintun.dll to exe directory from=" +
                            (res / "resources" / "wintun.dll").string());
    EXPECT_EQ(read(bin_ / "wintun.dll"), "second");
  }
  // Already there: no copy and no record, even with a newer candidate.
  fs::remove(res / "wintun.dll");
  std::ofstream(res / "wintun.dll") << "newer";
  {
    log::ScopedCapture capture;
    copy(res);
    EXPECT_TRUE(capture.lines().empty());
    // The earlier copy stays, since an existing target ends the call first.
    EXPECT_EQ(read(bin_ / "wintun.dll"), "second");
  }
}

TEST_F(TunDriverCopyTest, WithoutResourceFolderUsesTheExecutablesResources) {
  bin_ = root_ / "bin";
  fs::create_directories(bin_ / "resources");
  std::ofstream(bin_ / "resources" / "wintun.dll") << "bundled";
  // No resource folder: the only candidate is bin_/resources.
  copy(std::nullopt);
  EXPECT_EQ(read(bin_ / "wintun.dll"), "bundled");
}

// The executable error returns before any check, so nothing is logged.
TEST_F(TunDriverCopyTest, UnknownExecutableSkipsSilently) {
  log::ScopedCapture capture;
  copy_tun_driver("wintun.dll", []() -> Result<fs::path> { return AppError::other("no path"); },
                  [] { return std::optional<fs::path>(); });
  EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace quorvel::app
