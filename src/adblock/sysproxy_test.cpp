/*
 * Tests for SystemProxy, which on enable saves the user's system proxy settings to a file, points
 * the desktop at the local address and starts a guardian, and on disable or destruction puts the
 * saved values back and removes the file. SystemProxyTest drives it over MemoryProxySettings and
 * counts guardian starts and dismissals. The SystemProxyGuardian tests check the undo step handed
 * to the guardian and what that step does, including when a new start writes its own copy
 * mid-restore. InterruptedProxyTest runs the GNOME back end over an in-memory gsettings store that
 * can be killed after a step budget or made to drop writes. It checks that cleanup_stale_state,
 * emergency_disable_proxy, the destructor and a later enable and disable each bring back exactly
 * the user's values, on GNOME and on the Windows registry.
 */
#include "adblock/sysproxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <utility>

#include "adblock/crash_guard.h"
#include "adblock/fake_os_settings.h"
#include "platform/fake_command_runner.h"
#include "platform/linux/system_proxy_linux.h"
#include "platform/testing/fake_gsettings.h"
#include "platform/testing/fake_registry.h"
#include "platform/windows/system_proxy_windows.h"
#include "util/atomic_file.h"
#include "util/log.h"

namespace quorvel::adblock {
namespace {

namespace fs = std::filesystem;
using testing::MemoryProxySettings;

// Guardian double that counts dismiss() calls in an int owned by the caller, so a test can assert
// whether a disable or rollback let the guardian go.
class FakeGuardian : public platform::GuardianProcess {
 public:
  // Only the pointer is stored, so the counted int must outlive the guardian; the fixture's
  // dismissals_ member does.
  explicit FakeGuardian(int* dismissals) : dismissals_(dismissals) {}
  // Dismissal always succeeds, so the tests exercise only the proxy's own failure paths, not the
  // guardian's.
  Status dismiss() override {
    ++*dismissals_;
    return ok();
  }
  int pid() const override { return 42; }

 private:
  int* dismissals_;
};

// Each test gets its own temp directory for the saved-settings file, plus one MemoryProxySettings
// that the test and every SystemProxy it builds share. The test reads the state a proxy wrote
// straight from settings_->state.
class SystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep concurrent test processes and the tests of one run from
    // sharing a saved file.
    dir_ = fs::temp_directory_path() / ("qv-sysproxy-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything an aborted earlier run left, so fs::exists(saved()) checks start from
    // nothing.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The baseline every restore is compared against: proxy on, the corporate server, and
    // "intranet" as bypass.
    settings_->state = {true, "proxy.corp:3128", "intranet"};  // the user's own proxy
  }
  void TearDown() override { fs::remove_all(dir_); }

  // With with_file false no saved_settings path is set, so enable keeps no copy. Tests use this to
  // show that disable and rollback can then only switch the proxy off.
  SystemProxyOptions options(bool with_file = true) {
    SystemProxyOptions o;
    if (with_file) o.saved_settings = saved();
    // The factory ignores the runner it is given and returns the shared settings object, so every
    // write the proxy makes lands in settings_->state.
    o.make_settings = [s = settings_](std::shared_ptr<platform::CommandRunner>) { return s; };
    // Counts guardian starts and hands back a FakeGuardian wired to dismissals_. The undo commands
    // are ignored here; the SystemProxyGuardian tests inspect them.
    o.start_guardian = [this](std::vector<Argv>) -> Result<std::unique_ptr<platform::GuardianProcess>> {
      ++guardians_;
      return std::unique_ptr<platform::GuardianProcess>(std::make_unique<FakeGuardian>(&dismissals_));
    };
    return o;
  }
  fs::path saved() const { return dir_ / kSavedProxyFileName; }

  fs::path dir_;
  std::shared_ptr<MemoryProxySettings> settings_ = std::make_shared<MemoryProxySettings>();
  std::shared_ptr<platform::FakeCommandRunner> runner_ = std::make_shared<platform::FakeCommandRunner>();
  int guardians_ = 0;
  int dismissals_ = 0;
  // Captures log output for the duration of the test, so logs_.contains can match whole formatted
  // lines, level and target included.
  log::ScopedCapture logs_;
};

TEST_F(SystemProxyTest, EnableSavesTheUsersSettingsAndDisablePutsThemBack) {
  SystemProxy proxy(runner_, "127.0.0.1", 9898, options());
  ASSERT_TRUE(proxy.enable());
  EXPECT_TRUE(proxy.enabled());
  EXPECT_EQ(settings_->state.server, "127.0.0.1:9898");
  EXPECT_EQ(settings_->state.bypass, std::string(platform::kProxyBypassList));
  EXPECT_TRUE(fs::exists(saved()));
  EXPECT_EQ(guardians_, 1);
  EXPECT_TRUE(logs_.contains("INFO quorvel_client_lib::adblock::sysproxy: System proxy enabled addr=127.0.0.1:9898"));

  ASSERT_TRUE(proxy.disable());
  EXPECT_FALSE(proxy.enabled());
  // The restore brings back the user's own enabled flag (true from SetUp), not just an "off".
  EXPECT_TRUE(settings_->state.enabled);
  EXPECT_EQ(settings_->state.server, "proxy.corp:3128");
  EXPECT_EQ(settings_->state.bypass, "intranet");
  EXPECT_FALSE(fs::exists(saved()));
  EXPECT_EQ(dismissals_, 1);
  EXPECT_TRUE(logs_.contains("System proxy disabled"));
}

// fail_enable_at_switch makes the store refuse the switch write after the address was already
// written. Enable must undo that address write, drop the saved copy and dismiss its guardian
// before it reports the error.
TEST_F(SystemProxyTest, APartialEnableIsRolledBackBeforeTheErrorReturns) {
  settings_->state = {false, "proxy.corp:3128", std::nullopt};
  settings_->fail_enable_at_switch = true;
  SystemProxy proxy(runner_, "127.0.0.1", 9898, options());
  auto s = proxy.enable();
  ASSERT_FALSE(s);
  // The store's message "refused" comes back behind the "Failed to enable proxy: " prefix.
  EXPECT_EQ(s.error().text(), "Failed to enable proxy: refused");
  EXPECT_FALSE(proxy.enabled());
  EXPECT_FALSE(settings_->state.enabled);
  EXPECT_EQ(settings_->state.server, "proxy.corp:3128") << "the address written before goes back";
  EXPECT_FALSE(settings_->state.bypass);
  EXPECT_FALSE(fs::exists(saved()));
  // One dismissal shows the guardian was started before the failing write and let go by the
  // rollback.
  EXPECT_EQ(dismissals_, 1);

  // Without a saved copy the rollback switches the proxy off.
  settings_->state = {false, std::nullopt, std::nullopt};
  // Same refusal, but options(false) gives no saved copy to restore from, so the rollback can only
  // leave the proxy switched off.
  SystemProxy bare(runner_, "127.0.0.1", 9898, options(false));
  EXPECT_FALSE(bare.enable());
  EXPECT_FALSE(settings_->state.enabled);
}

// A refused disable must leave the proxy marked enabled and keep its guardian, so that the second
// disable call is a real retry. options(false) means the successful disable switches off rather
// than restoring.
TEST_F(SystemProxyTest, AFailedDisableKeepsItEnabledSoALaterDisableRetries) {
  SystemProxy proxy(runner_, "127.0.0.1", 9898, options(false));
  ASSERT_TRUE(proxy.enable());
  settings_->fail_disable = true;
  EXPECT_FALSE(proxy.disable());
  EXPECT_TRUE(proxy.enabled());
  EXPECT_EQ(dismissals_, 0) << "the guardian stays while our setting is in place";
  settings_->fail_disable = false;
  ASSERT_TRUE(proxy.disable());
  EXPECT_FALSE(proxy.enabled());
  EXPECT_FALSE(settings_->state.enabled);
}

TEST_F(SystemProxyTest, ARefusedRestoreFailsTheDisableAndLeavesEverythingForTheNextTry) {
  SystemProxy proxy(runner_, "127.0.0.1", 9898, options());
  ASSERT_TRUE(proxy.enable());
  settings_->fail_restore = true;
  auto off = proxy.disable();
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text(), "restore refused");
  EXPECT_TRUE(proxy.enabled());
  EXPECT_TRUE(settings_->state.enabled) << "our proxy stays named, and serving";
  EXPECT_EQ(settings_->state.server, "127.0.0.1:9898");
  EXPECT_TRUE(fs::exists(saved())) << "the user's values wait for the next try";
  EXPECT_EQ(dismissals_, 0) << "the guardian keeps watching";
  settings_->fail_restore = false;
  ASSERT_TRUE(proxy.disable());
  EXPECT_EQ(settings_->state.server, "proxy.corp:3128");
  EXPECT_FALSE(fs::exists(saved()));
}

// Another program replaces our settings after enable. Disable must then write nothing and drop the
// saved copy, since putting it back would overwrite the newer setting.
TEST_F(SystemProxyTest, ASettingSomeoneElseMadeMeanwhileStays) {
  SystemProxy proxy(runner_, "127.0.0.1", 9898, options());
  ASSERT_TRUE(proxy.enable());
  settings_->state = {true, "other.proxy:8080", "x"};
  const int writes = settings_->writes;
  ASSERT_TRUE(proxy.disable());
  EXPECT_FALSE(proxy.enabled());
  EXPECT_EQ(settings_->writes, writes);
  EXPECT_EQ(settings_->state.server, "other.proxy:8080");
  EXPECT_FALSE(fs::exists(saved())) << "the saved copy is older than what is in place";
}

// The saved file is written from settings_ while they still hold SetUp's user values. Only after
// that are the settings replaced by our address, with a bypass no user would have.
TEST_F(SystemProxyTest, EnablingOverOurOwnLeftoverKeepsTheEarlierSavedSettings) {
  // A crashed run left our address switched on and the user's values saved.
  ASSERT_TRUE(write_file_atomically(saved(), platform::snapshot_to_json(*settings_->snapshot())));
  settings_->state = {true, "127.0.0.1:9898", "whatever"};
  SystemProxy proxy(runner_, "127.0.0.1", 9898, options());
  ASSERT_TRUE(proxy.enable());
  // A second enable on an enabled proxy starts no second guardian (guardians_ stays 1). The
  // disable still restores the copy from the earlier run, not "whatever".
  ASSERT_TRUE(proxy.enable()) << "twice";
  EXPECT_EQ(guardians_, 1);
  ASSERT_TRUE(proxy.disable());
  EXPECT_EQ(settings_->state.server, "proxy.corp:3128");
}

// The inner scope ends with the proxy still enabled. Its destructor must restore the user's server
// and log the warning checked below.
TEST_F(SystemProxyTest, DropRestoresAndDisableWhenOffDoesNothing) {
  {
    SystemProxy proxy(runner_, "127.0.0.1", 9898, options());
    ASSERT_TRUE(proxy.disable());
    // A disable while nothing is enabled performs no settings write at all.
    EXPECT_EQ(settings_->writes, 0);
    ASSERT_TRUE(proxy.enable());
  }
  EXPECT_EQ(settings_->state.server, "proxy.corp:3128");
  EXPECT_TRUE(logs_.contains("WARN quorvel_client_lib::adblock::sysproxy: SystemProxy dropped while still enabled — "
                             "restoring system proxy settings"));
}

// The injected write_file fails as a full disk would. Enable must stop before touching the
// settings or starting a guardian, and wrap the error behind "Failed to save the current proxy
// settings: ".
TEST_F(SystemProxyTest, EnableSavesNothingAndChangesNothingWhenTheSaveFails) {
  auto o = options();
  o.write_file = [](const fs::path&, std::string_view) -> Status { return AppError::other("No space left on device"); };
  SystemProxy proxy(runner_, "127.0.0.1", 9898, o);
  auto s = proxy.enable();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "Failed to save the current proxy settings: No space left on device");
  EXPECT_EQ(settings_->writes, 0);
  EXPECT_EQ(guardians_, 0);
}

// Records the undo commands each enable hands to its guardian. While a saved copy exists, the
// guardian gets the file's path. Once the desktop already holds our values and no copy exists,
// enable saves nothing and the guardian gets an empty path, meaning "switch our proxy off".
TEST(SystemProxyGuardian, ItIsHandedTheSavedFileOnceItHoldsTheUsersValuesElseTheSwitchOff) {
  const fs::path dir = fs::temp_directory_path() / ("qv-sysproxy-guardian-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / kSavedProxyFileName;
  auto gsettings = std::make_shared<platform::testing::FakeGsettings>();
  std::vector<std::vector<Argv>> handed;
  SystemProxyOptions o;
  o.saved_settings = file;
  // The GNOME back end sends its gsettings commands through whichever runner it is given; here
  // that runner is the in-memory gsettings store.
  o.make_settings = [](std::shared_ptr<platform::CommandRunner> runner) {
    return std::make_shared<platform::GnomeSystemProxySettings>(std::move(runner), std::vector<std::string>{"gsettings"});
  };
  int dismissals = 0;
  o.start_guardian = [&](std::vector<Argv> undo) -> Result<std::unique_ptr<platform::GuardianProcess>> {
    handed.push_back(std::move(undo));
    return std::unique_ptr<platform::GuardianProcess>(std::make_unique<FakeGuardian>(&dismissals));
  };
  {
    SystemProxy proxy(gsettings, "127.0.0.1", 9898, o);
    ASSERT_TRUE(proxy.enable());
    ASSERT_TRUE(proxy.disable());
  }
  // Our values in place with nothing saved (a run before kept no copy):
  // there are no user values to put back, only our proxy to switch off.
  for (const auto& [name, value] : platform::GnomeSystemProxySettings(gsettings, {"gsettings"})
                                       .enabled_values("127.0.0.1:9898", std::string(platform::kProxyBypassList))
                                       .values) {
    // Every enabled value carries data, so dereferencing the optional is valid here.
    gsettings->user[name] = *value;
  }
  {
    SystemProxy proxy(gsettings, "127.0.0.1", 9898, o);
    ASSERT_TRUE(proxy.enable());
  }
  ASSERT_EQ(handed.size(), 2u);
  // The step argv is the guardian restore step name, the saved file's path, then the gsettings
  // program to run.
  EXPECT_EQ(handed[0], (std::vector<Argv>{{platform::kGuardianRestoreGnomeProxy, file.string(), "gsettings"}}));
  // An empty string in place of the path is how the step is told there is no copy and it should
  // only switch off.
  EXPECT_EQ(handed[1], (std::vector<Argv>{{platform::kGuardianRestoreGnomeProxy, "", "gsettings"}}));
  fs::remove_all(dir);
}

// What the guardian does with that step, on what the program left: the
// same restore as every other road.
TEST(SystemProxyGuardian, ItsStepPutsTheSavedValuesBackAndKeepsTheFileUntilTheyReadBack) {
  const fs::path dir = fs::temp_directory_path() / ("qv-sysproxy-step-" + std::to_string(::getpid()));
  const fs::path file = dir / kSavedProxyFileName;
  const std::map<std::string, std::string> ours = {{"org.gnome.system.proxy:mode", "'manual'"},
                                                   {"org.gnome.system.proxy.http:host", "'127.0.0.1'"}};
  const std::map<std::string, std::string> users = {{"org.gnome.system.proxy:mode", "'manual'"},
                                                    {"org.gnome.system.proxy.http:host", "'proxy.corp.example'"}};
  const platform::SystemProxySnapshot saved{
      "gnome", {{"org.gnome.system.proxy:mode", "'manual'"}, {"org.gnome.system.proxy.http:host", "'proxy.corp.example'"}}};
  // Saved writes the user's copy; Gone names a path with no file behind it; NotNamed passes an
  // empty path to guardian_restore.
  enum class File { Saved, Gone, NotNamed };
  const struct {
    const char* what;
    File file;
    bool drop_writes;
    bool done;
    std::map<std::string, std::string> after;
    bool file_after;
  } rows[] = {
      {"the store takes the writes", File::Saved, false, true, users, false},
      {"the store ends 0 and keeps nothing", File::Saved, true, false, ours, true},
      {"the file is gone: a restore of ours finished", File::Gone, false, true, ours, false},
      {"no file named: our proxy switched off", File::NotNamed, false, true,
       {{"org.gnome.system.proxy:mode", "'none'"}, {"org.gnome.system.proxy.http:host", "'127.0.0.1'"}}, false},
      {"no file named, the store keeps nothing", File::NotNamed, true, false, ours, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row recreates the directory, since a row that keeps the file would otherwise leave it
    // for the next row.
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (row.file == File::Saved) {
      ASSERT_TRUE(write_file_atomically(file, platform::snapshot_to_json(saved)));
    }
    auto gsettings = std::make_shared<platform::testing::FakeGsettings>();
    gsettings->user = ours;
    gsettings->drop_writes = row.drop_writes;
    auto step = platform::GnomeSystemProxySettings(gsettings, {"gsettings"})
                    .guardian_restore(row.file == File::NotNamed ? fs::path() : file);
    // The step's result converts to true only when the restore read back. With writes dropped it
    // is false and the file stays, so nothing the user had is lost.
    EXPECT_EQ(static_cast<bool>(platform::run_guardian_proxy_step(step, gsettings)), row.done);
    EXPECT_EQ(gsettings->user, row.after);
    EXPECT_EQ(fs::exists(file), row.file_after);
  }
  fs::remove_all(dir);
}

// A crashed program's guardian restores while the user has already started
// the program again and switched ad blocking on: the new start saved its
// own copy (the user's values, read back from the desktop) and set its
// proxy. The guardian leaves that copy and those settings to their program.
TEST(SystemProxyGuardian, ACopySavedByANewStartDuringItsRestoreIsLeftToThatStart) {
  const fs::path dir = fs::temp_directory_path() / ("qv-sysproxy-taken-" + std::to_string(::getpid()));
  const fs::path file = dir / kSavedProxyFileName;
  const std::map<std::string, std::string> ours = {{"org.gnome.system.proxy:mode", "'manual'"},
                                                   {"org.gnome.system.proxy.http:host", "'127.0.0.1'"}};
  const platform::SystemProxySnapshot crashed{
      "gnome", {{"org.gnome.system.proxy:mode", "'manual'"}, {"org.gnome.system.proxy.http:host", "'proxy.corp.example'"}}};
  const platform::SystemProxySnapshot new_start{
      "gnome", {{"org.gnome.system.proxy:mode", "'auto'"}, {"org.gnome.system.proxy.http:host", "'proxy.corp.example'"}}};
  const std::string new_copy = platform::snapshot_to_json(new_start);

  // The new start's write lands while the guardian's first write runs.
  class NewStartDuringTheRestore : public platform::CommandRunner {
   public:
    NewStartDuringTheRestore(std::shared_ptr<platform::testing::FakeGsettings> store, fs::path file, std::string copy)
        : store_(std::move(store)), file_(std::move(file)), copy_(std::move(copy)) {}
    Result<platform::CommandOutput> run(const std::vector<std::string>& argv) override {
      // The store runs the command first, so the guardian's own write lands, or is dropped, before
      // the new start's values overwrite it.
      auto out = store_->run(argv);
      // started_ limits the interference to the first command containing "set", which is the
      // guardian's first write.
      if (!started_ && std::find(argv.begin(), argv.end(), "set") != argv.end()) {
        started_ = true;
        EXPECT_TRUE(write_file_atomically(file_, copy_));
        store_->user["org.gnome.system.proxy:mode"] = "'manual'";
        store_->user["org.gnome.system.proxy.http:host"] = "'127.0.0.1'";
      }
      return out;
    }

   private:
    std::shared_ptr<platform::testing::FakeGsettings> store_;
    fs::path file_;
    std::string copy_;
    bool started_ = false;
  };

  for (const bool store_works : {true, false}) {
    SCOPED_TRACE(store_works ? "the guardian's restore took" : "the guardian's restore did not take");
    fs::remove_all(dir);
    fs::create_directories(dir);
    ASSERT_TRUE(write_file_atomically(file, platform::snapshot_to_json(crashed)));
    auto gsettings = std::make_shared<platform::testing::FakeGsettings>();
    gsettings->user = ours;
    gsettings->drop_writes = !store_works;
    auto runner = std::make_shared<NewStartDuringTheRestore>(gsettings, file, new_copy);
    auto step = platform::GnomeSystemProxySettings(runner, {"gsettings"}).guardian_restore(file);
    (void)platform::run_guardian_proxy_step(step, runner);
    EXPECT_EQ(read_whole_file(file), std::optional<std::string>(new_copy));
    if (!store_works) {
      EXPECT_EQ(gsettings->user, ours) << "the new start's proxy was switched off";
    }
  }
  fs::remove_all(dir);
}

// The GNOME back end over a gsettings store in memory, stopped between any
// two of its commands or file writes, as a kill -9 with the guardians
// stopped as well would stop it.
using Entries = std::map<std::string, std::string>;

// A manual corporate proxy with separate http and https ports; the keys and values are in
// gsettings' printed form, strings quoted.
const Entries kCorpProxy = {
    {"org.gnome.system.proxy:mode", "'manual'"},
    {"org.gnome.system.proxy.http:host", "'proxy.corp.example'"},
    {"org.gnome.system.proxy.http:port", "3128"},
    {"org.gnome.system.proxy.https:host", "'proxy.corp.example'"},
    {"org.gnome.system.proxy.https:port", "3129"},
};
// No user entries: every key reads at its default.
const Entries kNothingSet = {};
const Entries kCorpIgnoreOnly = {{"org.gnome.system.proxy:ignore-hosts", "['corp.example']"}};

// Each test builds runs of the program over a gsettings store in memory. A step budget can kill a
// run mid-operation, and the saved file lives in a per-test directory shared by all runs of that
// test.
class InterruptedProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-sysproxy-kill-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path saved() const { return dir_ / kSavedProxyFileName; }

  // One run of the program: its own gsettings processes over the shared
  // profile.
  struct Run {
    std::shared_ptr<platform::testing::FakeGsettings> gsettings;
    std::unique_ptr<SystemProxy> proxy;
  };
  // budget is handed to the store; -1 is passed wherever the run must not be cut short, as for the
  // enable before a disable under test.
  Run start(const Entries& profile, int budget = -1) {
    Run run;
    run.gsettings = std::make_shared<platform::testing::FakeGsettings>();
    run.gsettings->user = profile;
    run.gsettings->budget = budget;
    SystemProxyOptions o;
    o.saved_settings = saved();
    // File writes go through the same store, so the saved-file write counts as a step of the run.
    // Once the run is marked killed, further file writes fail instead of happening.
    o.write_file = [g = run.gsettings](const fs::path& path, std::string_view text) -> Status {
      if (g->killed) return AppError::other("killed");
      // step() charges this write to the store's budget before the file is touched, so a kill can
      // fall just before the copy is written.
      g->step();
      return write_file_atomically(path, text);
    };
    o.make_settings = gnome;
    run.proxy = std::make_unique<SystemProxy>(run.gsettings, "127.0.0.1", 9898, o);
    return run;
  }
  static std::shared_ptr<platform::SystemProxySettings> gnome(std::shared_ptr<platform::CommandRunner> runner) {
    return std::make_shared<platform::GnomeSystemProxySettings>(std::move(runner), std::vector<std::string>{"gsettings"});
  }
  // The next start's clean-up on what a run left.
  Entries clean_up(const Entries& left) {
    auto gsettings = std::make_shared<platform::testing::FakeGsettings>();
    gsettings->user = left;
    CrashGuardTargets targets;
    targets.proxy = gnome(gsettings);
    targets.saved_proxy_settings = saved();
    // Reports that nothing listens on our address, so the clean-up treats our leftover settings as
    // orphaned rather than owned by a live run.
    targets.proxy_listening = [](const std::string&, std::uint16_t) { return false; };
    cleanup_stale_state(targets);
    return gsettings->user;
  }
  // A later enable and disable on what a run left, with no clean-up between.
  Entries enable_and_disable(const Entries& left) {
    auto run = start(left);
    EXPECT_TRUE(run.proxy->enable());
    EXPECT_TRUE(run.proxy->disable());
    return run.gsettings->user;
  }

  fs::path dir_;
  log::ScopedCapture logs_;
};

// For every profile, and for enable, disable, and disable with the mode write dropped, the budget
// grows from 0 until the operation completes unkilled. Every kill point is then checked twice: the
// start-up clean-up and an enable plus disable over the leftovers must each bring back the profile
// exactly.
TEST_F(InterruptedProxyTest, AKillBetweenAnyTwoStepsOfEnableOrDisableLosesNothing) {
  struct Case {
    const char* profile_name;
    const Entries* profile;
  } profiles[] = {{"the user's corporate proxy", &kCorpProxy},
                  {"nothing set (all defaults)", &kNothingSet},
                  {"only an ignore list", &kCorpIgnoreOnly}};
  for (const auto& p : profiles) {
    // The disable also with a store that drops the write of the switch
    // (mode): killed inside its restore, after the address went back, the
    // switch still reads ours next to the user's address.
    for (const auto& [during_disable, drops_mode] :
         std::initializer_list<std::pair<bool, bool>>{{false, false}, {true, false}, {true, true}}) {
      for (int budget = 0;; ++budget) {
        SCOPED_TRACE(std::string(p.profile_name) + (during_disable ? ", disable" : ", enable") +
                     (drops_mode ? " with the mode's write dropped" : "") + ", killed after " +
                     std::to_string(budget) + " steps");
        // Each budget starts without a saved copy, as a first enable would.
        fs::remove(saved());
        auto run = start(*p.profile, during_disable ? -1 : budget);
        bool killed = false;
        try {
          if (during_disable) {
            ASSERT_TRUE(run.proxy->enable());
            if (drops_mode) run.gsettings->drop_keys = {"org.gnome.system.proxy:mode"};
            run.gsettings->budget = budget;
            Status off = run.proxy->disable();
            // The mode does not read back: the disable says so (ours back whole).
            if (!drops_mode) {
              ASSERT_TRUE(off);
            }
          } else {
            ASSERT_TRUE(run.proxy->enable());
          }
        } catch (const platform::testing::FakeGsettings::Killed&) {
          killed = true;
        }
        if (!killed && !during_disable) {
          // Enable finished: our values, the user's saved.
          EXPECT_EQ(run.gsettings->user.at("org.gnome.system.proxy.http:host"), "'127.0.0.1'");
          EXPECT_TRUE(fs::exists(saved()));
        }
        // A disable that finished with writes kept must leave the profile and no file, and no
        // larger budget can cut it any later, so the loop ends.
        if (!killed && during_disable && !drops_mode) {
          EXPECT_EQ(run.gsettings->user, *p.profile) << "a complete disable";
          EXPECT_FALSE(fs::exists(saved()));
          break;
        }
        // Captures what the dead run left, in the store and in the saved file, so both roads below
        // start from the same leftovers.
        const Entries left = run.gsettings->user;
        std::optional<std::string> file_left;
        if (fs::exists(saved())) file_left = read_whole_file(saved()).value();
        // Marking the store killed makes the destructor's file writes fail, so its drop cannot
        // change the saved file the clean-up is about to read.
        run.gsettings->killed = true;  // a finished enable: killed right after it
        run.proxy.reset();             // the dead program does nothing more
        EXPECT_EQ(clean_up(left), *p.profile) << "the next start's clean-up";
        // Without that clean-up, the next enable must keep the saved values.
        fs::remove(saved());
        if (file_left) {
          ASSERT_TRUE(write_file_atomically(saved(), *file_left));
        }
        EXPECT_EQ(enable_and_disable(left), *p.profile) << "enable and disable over the leftovers";
        // An unkilled run means the budget covered every step, so larger budgets would repeat this
        // case.
        if (!killed) break;
      }
    }
  }
}

// After a kill with all of our values in place, the user restores the http host by hand, leaving a
// mix of ours and theirs. The clean-up must still recognise our remaining keys, put back the whole
// saved profile, drop the file and log the stale-proxy reset.
TEST_F(InterruptedProxyTest, TheUserChangingOneKeyOfAKilledRunsMixIsRepairedWhole) {
  // Enable, guardians stopped, kill -9 of all, the user sets the http host
  // back by hand, start again.
  auto run = start(kCorpProxy);
  ASSERT_TRUE(run.proxy->enable());
  Entries left = run.gsettings->user;
  run.gsettings->killed = true;
  run.proxy.reset();
  left["org.gnome.system.proxy.http:host"] = "'proxy.corp.example'";
  EXPECT_EQ(clean_up(left), kCorpProxy);
  EXPECT_FALSE(fs::exists(saved()));
  EXPECT_TRUE(logs_.contains("Detected stale system proxy from previous crash — resetting"));
}

// Each case pairs what a run left with the saved copy it left, and states what cleanup_stale_state
// must turn that into. Some cases are judged by which keys still hold our values and whether a
// saved file is there, readable or damaged.
TEST_F(InterruptedProxyTest, RecognisedStates) {
  // What the clean-up does with each state a run can leave: which settings
  // hold our values, and whether the saved file is there and readable.
  const Entries ours = {
      {"org.gnome.system.proxy:mode", "'manual'"},
      {"org.gnome.system.proxy.http:host", "'127.0.0.1'"},
      {"org.gnome.system.proxy.http:port", "9898"},
      {"org.gnome.system.proxy.https:host", "'127.0.0.1'"},
      {"org.gnome.system.proxy.https:port", "9898"},
      {"org.gnome.system.proxy:ignore-hosts",
       platform::gvariant_string_array(platform::gnome_ignore_hosts(platform::kProxyBypassList))},
  };
  // Copies the named keys of ours over a base profile. For example, with(kCorpProxy, {http host})
  // is the corporate proxy with only the http host pointing at 127.0.0.1.
  auto with = [&](Entries base, std::initializer_list<const char*> keys_ours) {
    for (const char* k : keys_ours) base[k] = ours.at(k);
    return base;
  };
  // Our values with the switch off: the outcome when there is nothing readable to restore and only
  // the mode can safely change.
  auto switched_off = [](Entries e) {
    e["org.gnome.system.proxy:mode"] = "'none'";
    return e;
  };
  enum class File { None, Saved, Damaged };
  struct Case {
    const char* what;
    const Entries* user;  // the user's own values (what the file holds)
    Entries left;
    File file;
    Entries expected;
    bool file_after;
  } cases[] = {
      {"only the http host ours", &kCorpProxy, with(kCorpProxy, {"org.gnome.system.proxy.http:host"}), File::Saved,
       kCorpProxy, false},
      {"http port and the https pair ours, the host the user's again", &kCorpProxy,
       with(kCorpProxy, {"org.gnome.system.proxy.http:port", "org.gnome.system.proxy.https:host",
                         "org.gnome.system.proxy.https:port", "org.gnome.system.proxy:ignore-hosts"}),
       File::Saved, kCorpProxy, false},
      {"all but the switch ours (enable cut before mode)", &kNothingSet,
       with(kNothingSet, {"org.gnome.system.proxy.http:host", "org.gnome.system.proxy.http:port",
                          "org.gnome.system.proxy.https:host", "org.gnome.system.proxy.https:port",
                          "org.gnome.system.proxy:ignore-hosts"}),
       File::Saved, kNothingSet, false},
      {"only the ignore list ours (restore cut before it)", &kNothingSet,
       with(kNothingSet, {"org.gnome.system.proxy:ignore-hosts"}), File::Saved, kNothingSet, false},
      {"nothing ours, file left (restore done, removal cut): stale, removed", &kCorpProxy, kCorpProxy, File::Saved,
       kCorpProxy, false},
      {"the user's own manual proxy since, a stale file of the defaults: theirs", &kNothingSet, kCorpProxy,
       File::Saved, kCorpProxy, false},
      {"our switch with the user's own https server: theirs, the rest of ours goes", &kNothingSet,
       with(kCorpProxy, {"org.gnome.system.proxy.http:host", "org.gnome.system.proxy.http:port",
                         "org.gnome.system.proxy:ignore-hosts"}),
       File::Saved,
       {{"org.gnome.system.proxy:mode", "'manual'"},
        {"org.gnome.system.proxy.https:host", "'proxy.corp.example'"},
        {"org.gnome.system.proxy.https:port", "3129"}},
       false},
      {"nothing ours, no file", &kCorpProxy, kCorpProxy, File::None, kCorpProxy, false},
      {"a manual mode alone, no file: the user's own", &kNothingSet, with(kNothingSet, {"org.gnome.system.proxy:mode"}),
       File::None, with(kNothingSet, {"org.gnome.system.proxy:mode"}), false},
      {"all ours, no file: switched off", &kNothingSet, ours, File::None, switched_off(ours), false},
      {"all ours, damaged file: switched off, file kept", &kNothingSet, ours, File::Damaged, switched_off(ours), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(saved());
    if (c.file == File::Saved) {
      // The copy is taken by the GNOME back end's own snapshot of c.user, so it has exactly the
      // form an enable would have saved.
      auto gsettings = std::make_shared<platform::testing::FakeGsettings>();
      gsettings->user = *c.user;
      auto snap = gnome(gsettings)->snapshot();
      ASSERT_TRUE(snap);
      ASSERT_TRUE(write_file_atomically(saved(), platform::snapshot_to_json(*snap)));
    }
    if (c.file == File::Damaged) {
      // A truncated JSON document the clean-up cannot parse. The case expects a switch-off, with
      // the file kept rather than deleted.
      ASSERT_TRUE(write_file_atomically(saved(), "{\"backend\": \"gno"));
    }
    EXPECT_EQ(clean_up(c.left), c.expected);
    EXPECT_EQ(fs::exists(saved()), c.file_after);
  }
}

// The user sets their own manual proxy over ours while blocking is on. Disable must keep their
// values, and it removes only our ignore list, which kCorpProxy never had.
TEST_F(InterruptedProxyTest, AManualProxyTheUserSetsWhileBlockingIsOnStaysAfterDisable) {
  auto run = start(kNothingSet);
  ASSERT_TRUE(run.proxy->enable());
  for (const auto& [name, value] : kCorpProxy) run.gsettings->user[name] = value;
  ASSERT_TRUE(run.proxy->disable());
  EXPECT_EQ(run.gsettings->user, kCorpProxy) << "the user's proxy stays; our ignore list goes";
  EXPECT_FALSE(fs::exists(saved()));
}

// The saved copy records all six keys an enable writes, but only ignore-hosts carries data. The
// others are marked as at default, so the restore resets them instead of writing their default
// values explicitly.
TEST_F(InterruptedProxyTest, ARestoreResetsWhatWasAtItsDefaultAndSetsTheRest) {
  auto run = start(kCorpIgnoreOnly);
  ASSERT_TRUE(run.proxy->enable());
  auto snap = platform::snapshot_from_json(read_whole_file(saved()).value());
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->values.size(), 6u);
  for (const auto& v : snap->values) {
    // data.has_value() is true only for the one key the user had set.
    EXPECT_EQ(v.data.has_value(), v.name == "org.gnome.system.proxy:ignore-hosts") << v.name;
  }
  ASSERT_TRUE(run.proxy->disable());
  // Exact equality proves the restore added no explicit entries for keys that were at their
  // defaults.
  EXPECT_EQ(run.gsettings->user, kCorpIgnoreOnly) << "no explicit default entries";
}

// A settings store that ends writes with status 0 and keeps nothing of
// them (gsettings at times; a registry value something else holds): of
// every write, of the http host and port only, of everything but the mode.
// On every road that puts the user's settings back, none may take the
// saved copy away or leave a switch-off of ours unnoted, the orderly
// disable leaves our settings whole, and once the store takes writes again
// the next ordinary start puts every one of the user's values back.
TEST_F(InterruptedProxyTest, AStoreThatKeepsSomeWritesLosesTheUsersProxyOnNoRoad) {
  // One store under test: the runner the proxy talks through, the factory for its settings back
  // end, a switch turning the misbehaviour on or off, and a reader of the current contents as a
  // flat map.
  struct Store {
    std::string name;
    std::shared_ptr<platform::CommandRunner> runner;
    SettingsFactory settings;
    std::function<void(bool)> misbehave;
    std::function<std::map<std::string, std::string>()> contents;
  };
  const std::set<std::string> http = {"org.gnome.system.proxy.http:host", "org.gnome.system.proxy.http:port"};
  std::set<std::string> all_but_mode;
  // Takes the key list from the store's defaults, so all_but_mode covers every proxy key the store
  // knows except the mode.
  for (const auto& [name, value] : platform::testing::FakeGsettings().defaults) {
    if (name != "org.gnome.system.proxy:mode") all_but_mode.insert(name);
  }
  // Returns a factory rather than a store, so each road gets a fresh store holding the user's
  // values. With dropped set, only those keys' writes are lost; otherwise every write is lost.
  auto gnome_store = [](std::string name, Entries user, std::optional<std::set<std::string>> dropped) {
    return [name, user, dropped] {
      auto g = std::make_shared<platform::testing::FakeGsettings>();
      g->user = user;
      return Store{name, g, gnome,
                   [g, dropped](bool on) {
                     if (dropped) g->drop_keys = on ? *dropped : std::set<std::string>{};
                     else g->drop_writes = on;
                   },
                   [g] { return g->user; }};
    };
  };
  auto registry_store = [] {
    auto r = std::make_shared<platform::testing::FakeRegistry>();
    r->values = {{"ProxyEnable", {"REG_DWORD", "0x1"}}, {"ProxyServer", {"REG_SZ", "proxy.corp:8080"}}};
    SettingsFactory settings = [](std::shared_ptr<platform::CommandRunner> runner) {
      return std::make_shared<platform::windows::WindowsSystemProxySettings>(std::move(runner),
                                                                             platform::testing::FakeRegistry::kSystemDir);
    };
    // The registry contents are flattened to "type value" strings, so the same map comparison
    // works for both back ends.
    return Store{"the Windows registry keeping no write", r, settings, [r](bool on) { r->drop_writes = on; }, [r] {
                   std::map<std::string, std::string> out;
                   for (const auto& [name, value] : r->values) out[name] = value.first + " " + value.second;
                   return out;
                 }};
  };
  Entries corp_auto = kCorpProxy;
  corp_auto["org.gnome.system.proxy:mode"] = "'auto'";
  const std::function<Store()> stores[] = {
      gnome_store("GNOME settings keeping no write", kCorpProxy, std::nullopt),
      gnome_store("GNOME settings dropping the http host and port", kCorpProxy, http),
      gnome_store("GNOME settings dropping the http host and port, mode auto", corp_auto, http),
      gnome_store("GNOME settings keeping only the mode", kCorpProxy, all_but_mode),
      gnome_store("GNOME settings keeping only the mode, mode auto", corp_auto, all_but_mode),
      registry_store,
  };
  enum class Road { Disable, Quit, Drop, CrashHook, StartUpCleanUp };
  const std::pair<Road, const char*> roads[] = {{Road::Disable, "the orderly disable"},
                                                {Road::Quit, "a failed disable, then the end of the program"},
                                                {Road::Drop, "the drop at the end of the program"},
                                                {Road::CrashHook, "a crash hook or the watchdog"},
                                                {Road::StartUpCleanUp, "the start-up clean-up after a crash"}};
  for (const auto& make_store : stores) {
    for (const auto& [road, road_name] : roads) {
      auto store = make_store();
      SCOPED_TRACE(store.name + ", " + road_name);
      fs::remove(saved());
      const auto users = store.contents();
      CrashGuardTargets targets;
      targets.proxy = store.settings(store.runner);
      targets.saved_proxy_settings = saved();
      targets.proxy_listening = [](const std::string&, std::uint16_t) { return false; };
      auto proxy = std::make_unique<SystemProxy>(
          store.runner, "127.0.0.1", 9898, SystemProxyOptions{.saved_settings = saved(), .make_settings = store.settings});
      ASSERT_TRUE(proxy->enable());
      const auto ours = store.contents();
      // Enable must have changed something. Otherwise the final comparison with users would pass
      // without any restore.
      ASSERT_NE(ours, users);
      store.misbehave(true);
      // Every road runs while the store drops writes. Afterwards the saved copy must still exist
      // whichever road was taken.
      switch (road) {
        case Road::Disable:
        case Road::Quit: {
          auto off = proxy->disable();
          EXPECT_FALSE(off) << "a disable whose values did not read back is not a success";
          EXPECT_TRUE(proxy->enabled()) << "still on: a later disable tries again";
          EXPECT_EQ(store.contents(), ours) << "still on: the desktop is ours whole, not a mix";
          // Quit adds the destructor's restore attempt on top of the failed disable, still with
          // writes being dropped.
          if (road == Road::Quit) proxy.reset();
          break;
        }
        case Road::Drop:
          proxy.reset();
          break;
        case Road::CrashHook:
          emergency_disable_proxy(targets);
          break;
        case Road::StartUpCleanUp:
          cleanup_stale_state(targets);
          break;
      }
      EXPECT_TRUE(fs::exists(saved())) << "the user's values wait in the saved copy";
      // For the Disable, CrashHook and StartUpCleanUp roads this is the proxy's drop while still
      // enabled; for Quit and Drop the pointer is already empty.
      proxy.reset();  // the program ends, the store still misbehaving
      EXPECT_TRUE(fs::exists(saved()));
      store.misbehave(false);
      // Only this clean-up runs with a store that keeps writes, so it alone must bring every user
      // value back and remove the copy.
      cleanup_stale_state(targets);  // the next ordinary start
      EXPECT_EQ(store.contents(), users) << "the next start put every one of the user's values back";
      EXPECT_FALSE(fs::exists(saved()));
    }
  }
}

// An enable whose writes the store does not keep (all of them, or all but
// the mode) fails, and leaves the user's values as they were.
TEST_F(InterruptedProxyTest, AnEnableTheStoreDidNotKeepFailsAndLeavesTheUsersValues) {
  // Two ways the store can fail to keep an enable: every write dropped, or all but the mode kept.
  // In both, enable must fail with "did not take the write", roll back to the user's values and
  // leave no saved copy.
  for (const bool mode_only : {false, true}) {
    SCOPED_TRACE(mode_only ? "keeps only the mode" : "keeps no write");
    fs::remove(saved());
    auto g = std::make_shared<platform::testing::FakeGsettings>();
    g->user = kCorpIgnoreOnly;
    if (mode_only) {
      for (const auto& [name, value] : g->defaults) {
        if (name != "org.gnome.system.proxy:mode") g->drop_keys.insert(name);
      }
    } else {
      g->drop_writes = true;
    }
    SystemProxy proxy(g, "127.0.0.1", 9898, SystemProxyOptions{.saved_settings = saved(), .make_settings = gnome});
    auto on = proxy.enable();
    ASSERT_FALSE(on);
    EXPECT_NE(on.error().text().find("did not take the write"), std::string::npos) << on.error().text();
    EXPECT_FALSE(proxy.enabled());
    EXPECT_EQ(g->user, kCorpIgnoreOnly) << "nothing of ours is left half set";
    EXPECT_FALSE(fs::exists(saved()));
  }
}

// The same rule on the Windows registry, through reg's own output.
TEST_F(InterruptedProxyTest, TheRegistryMixOfACutShortRunGetsExactlyTheSavedValuesBack) {
  // The user had the proxy off, their own server and no override; a kill
  // cut our enable after the server and the override, before the switch.
  ASSERT_TRUE(write_file_atomically(saved(), platform::snapshot_to_json(platform::SystemProxySnapshot{
                                                 "windows-registry",
                                                 {{"ProxyEnable", "0"}, {"ProxyServer", "proxy.corp:8080"},
                                                  {"ProxyOverride", std::nullopt}}})));
  auto registry = std::make_shared<platform::testing::FakeRegistry>();
  registry->values = {{"ProxyEnable", {"REG_DWORD", "0x0"}},
                      {"ProxyServer", {"REG_SZ", "127.0.0.1:9898"}},
                      {"ProxyOverride", {"REG_SZ", std::string(platform::kProxyBypassList)}}};
  platform::windows::WindowsSystemProxySettings settings(registry, platform::testing::FakeRegistry::kSystemDir);
  // The call can fail to read the settings, so success is asserted first and then the answer
  // itself.
  auto ours = holds_our_proxy(settings, "127.0.0.1:9898", saved());
  ASSERT_TRUE(ours);
  EXPECT_TRUE(*ours);
  auto reset = reset_system_proxy(settings, "127.0.0.1:9898", saved());
  ASSERT_TRUE(reset);
  EXPECT_EQ(*reset, ProxyReset::Restored);
  // Two writes: the server back and the override removed. The switch already matched the saved "0"
  // and was not rewritten.
  EXPECT_EQ(registry->writes, 2) << "the server and the override; the switch was the user's already";
  EXPECT_EQ(registry->values, (std::map<std::string, std::pair<std::string, std::string>>{
                                  {"ProxyEnable", {"REG_DWORD", "0x0"}}, {"ProxyServer", {"REG_SZ", "proxy.corp:8080"}}}));
  EXPECT_FALSE(fs::exists(saved()));

  // The user's own proxy switched on since (their server, a saved copy
  // from when it was off): the switch is theirs, as a whole it is not ours.
  ASSERT_TRUE(write_file_atomically(saved(), platform::snapshot_to_json(platform::SystemProxySnapshot{
                                                 "windows-registry",
                                                 {{"ProxyEnable", "0"}, {"ProxyServer", std::nullopt},
                                                  {"ProxyOverride", std::nullopt}}})));
  // The switch is on with the user's own server and no override, and the saved copy predates it.
  // Nothing of ours is left, so holds_our_proxy must answer false.
  registry->values = {{"ProxyEnable", {"REG_DWORD", "0x1"}}, {"ProxyServer", {"REG_SZ", "proxy.corp:8080"}}};
  ours = holds_our_proxy(settings, "127.0.0.1:9898", saved());
  ASSERT_TRUE(ours);
  EXPECT_FALSE(*ours);
}

TEST_F(InterruptedProxyTest, ARegistryRestoreCutShortWhoseSwitchWriteWasDroppedIsFinishedByItsNote) {
  // The user had the proxy off with their own server; a restore put the
  // server back, its ProxyEnable write dropped, and was cut before the
  // override. Noted, the switch reading ours is ours whatever the server.
  auto saved_copy = platform::SystemProxySnapshot{
      "windows-registry", {{"ProxyEnable", "0"}, {"ProxyServer", "proxy.corp:8080"}, {"ProxyOverride", std::nullopt}}};
  // The note a restore writes into the copy before its first settings write.
  saved_copy.restoring = true;
  ASSERT_TRUE(write_file_atomically(saved(), platform::snapshot_to_json(saved_copy)));
  auto registry = std::make_shared<platform::testing::FakeRegistry>();
  registry->values = {{"ProxyEnable", {"REG_DWORD", "0x1"}},
                      {"ProxyServer", {"REG_SZ", "proxy.corp:8080"}},
                      {"ProxyOverride", {"REG_SZ", std::string(platform::kProxyBypassList)}}};
  platform::windows::WindowsSystemProxySettings settings(registry, platform::testing::FakeRegistry::kSystemDir);
  auto reset = reset_system_proxy(settings, "127.0.0.1:9898", saved());
  ASSERT_TRUE(reset);
  EXPECT_EQ(*reset, ProxyReset::Restored);
  EXPECT_EQ(registry->values, (std::map<std::string, std::pair<std::string, std::string>>{
                                  {"ProxyEnable", {"REG_DWORD", "0x0"}}, {"ProxyServer", {"REG_SZ", "proxy.corp:8080"}}}))
      << "the user's proxy is off again, not their server switched on by us";
  EXPECT_FALSE(fs::exists(saved()));
}

// The program's roads that put a saved copy back (the disable, a disable
// the store did not take, an enable rolled back) note the restore in the
// copy before their first write to the settings; the note goes with the
// copy once the values are back, or once ours are back whole.
TEST_F(InterruptedProxyTest, ARestoreNotesItselfInTheSavedCopyBeforeItsFirstWrite) {
  enum class Road { Disable, FailedDisable, RolledBackEnable };
  const std::pair<Road, const char*> roads[] = {{Road::Disable, "the disable"},
                                                {Road::FailedDisable, "a disable whose mode write is dropped"},
                                                {Road::RolledBackEnable, "an enable whose switch write is dropped"}};
  for (const auto& [road, name] : roads) {
    SCOPED_TRACE(name);
    fs::remove(saved());
    // Each copy written, with the number of settings writes before it (also
    // by the drop of a proxy still on, at the end of the row).
    std::vector<std::pair<int, platform::SystemProxySnapshot>> copies;
    auto run = start(kNothingSet);
    SystemProxyOptions o;
    o.saved_settings = saved();
    o.make_settings = gnome;
    // Records every copy written together with the store's write count at that moment, parsing
    // each text, which must be valid JSON.
    o.write_file = [&copies, g = run.gsettings](const fs::path& path, std::string_view text) -> Status {
      copies.emplace_back(g->writes, platform::snapshot_from_json(text).value());
      return write_file_atomically(path, text);
    };
    run.proxy = std::make_unique<SystemProxy>(run.gsettings, "127.0.0.1", 9898, o);
    // The write count at which the restore starts, against which the noted copy is compared.
    int restore_begins = 0;  // settings writes before the restore's first
    if (road == Road::RolledBackEnable) {
      run.gsettings->drop_keys = {"org.gnome.system.proxy:mode"};  // written last by the enable
      EXPECT_FALSE(run.proxy->enable());
      restore_begins = 6;  // the enable's: the four address keys, the ignore list, the switch
    } else {
      ASSERT_TRUE(run.proxy->enable());
      // After a successful enable, the restore starts once all the enable's writes are done.
      restore_begins = run.gsettings->writes;
      if (road == Road::Disable) {
        EXPECT_TRUE(run.proxy->disable());
      }
      if (road == Road::FailedDisable) {
        run.gsettings->drop_keys = {"org.gnome.system.proxy:mode"};
        EXPECT_FALSE(run.proxy->disable());
      }
    }
    const auto noted = std::find_if(copies.begin(), copies.end(), [](const auto& c) { return c.second.restoring; });
    ASSERT_NE(noted, copies.end()) << "the restore noted itself";
    EXPECT_EQ(noted->first, restore_begins) << "before its first write";
    EXPECT_GT(run.gsettings->writes, restore_begins) << "and the restore wrote";
    if (road == Road::FailedDisable) {
      // After the failed disable, the copy on disk no longer carries the note, and the proxy still
      // counts as enabled for a retry.
      auto left = platform::snapshot_from_json(read_whole_file(saved()).value()).value();
      EXPECT_FALSE(left.restoring) << "ours back whole: no restore under way any more";
      EXPECT_TRUE(run.proxy->enabled());
    } else {
      EXPECT_FALSE(fs::exists(saved())) << "the copy goes once the values are back";
    }
  }
}

}  // namespace
}  // namespace quorvel::adblock
