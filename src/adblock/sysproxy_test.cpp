#include "adblock/sysproxy.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "adblock/fake_os_settings.h"
#include "platform/fake_command_runner.h"
#include "platform/linux/system_proxy_linux.h"
#include "util/atomic_file.h"
#include "util/log.h"

namespace quorvel::adblock {
namespace {

namespace fs = std::filesystem;
using testing::MemoryProxySettings;

class FakeGuardian : public platform::GuardianProcess {
 public:
  explicit FakeGuardian(int* dismissals) : dismissals_(dismissals) {}
  Status dismiss() override {
    ++*dismissals_;
    return ok();
  }
  int pid() const override { return 42; }

 private:
  int* dismissals_;
};

class SystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-sysproxy-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    settings_->state = {true, "proxy.corp:3128", "intranet"};  // the user's own proxy
  }
  void TearDown() override { fs::remove_all(dir_); }

  SystemProxyOptions options(bool with_file = true) {
    SystemProxyOptions o;
    if (with_file) o.saved_settings = saved();
    o.make_settings = [s = settings_](std::shared_ptr<platform::CommandRunner>) { return s; };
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
  EXPECT_TRUE(settings_->state.enabled);
  EXPECT_EQ(settings_->state.server, "proxy.corp:3128");
  EXPECT_EQ(settings_->state.bypass, "intranet");
  EXPECT_FALSE(fs::exists(saved()));
  EXPECT_EQ(dismissals_, 1);
  EXPECT_TRUE(logs_.contains("System proxy disabled"));
}

TEST_F(SystemProxyTest, APartialEnableIsRolledBackBeforeTheErrorReturns) {
  settings_->state = {false, "proxy.corp:3128", std::nullopt};
  settings_->fail_enable_after_switch = true;
  SystemProxy proxy(runner_, "127.0.0.1", 9898, options());
  auto s = proxy.enable();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "Failed to set proxy server: refused");
  EXPECT_FALSE(proxy.enabled());
  EXPECT_FALSE(settings_->state.enabled) << "the switch must not stay on";
  EXPECT_EQ(settings_->state.server, "proxy.corp:3128");
  EXPECT_FALSE(fs::exists(saved()));
  EXPECT_EQ(dismissals_, 1);

  // Without a saved copy the rollback switches the proxy off.
  settings_->state = {false, std::nullopt, std::nullopt};
  SystemProxy bare(runner_, "127.0.0.1", 9898, options(false));
  EXPECT_FALSE(bare.enable());
  EXPECT_FALSE(settings_->state.enabled);
}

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

TEST_F(SystemProxyTest, AFailedRestoreFallsBackToSwitchingOff) {
  SystemProxy proxy(runner_, "127.0.0.1", 9898, options());
  ASSERT_TRUE(proxy.enable());
  settings_->fail_restore = true;
  ASSERT_TRUE(proxy.disable());
  EXPECT_FALSE(settings_->state.enabled);
}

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

TEST_F(SystemProxyTest, EnablingOverOurOwnLeftoverKeepsTheEarlierSavedSettings) {
  // A crashed run left our address switched on and the user's values saved.
  ASSERT_TRUE(write_file_atomically(saved(), platform::snapshot_to_json(*settings_->snapshot())));
  settings_->state = {true, "127.0.0.1:9898", "whatever"};
  SystemProxy proxy(runner_, "127.0.0.1", 9898, options());
  ASSERT_TRUE(proxy.enable());
  ASSERT_TRUE(proxy.enable()) << "twice";
  EXPECT_EQ(guardians_, 1);
  ASSERT_TRUE(proxy.disable());
  EXPECT_EQ(settings_->state.server, "proxy.corp:3128");
}

TEST_F(SystemProxyTest, DropRestoresAndDisableWhenOffDoesNothing) {
  {
    SystemProxy proxy(runner_, "127.0.0.1", 9898, options());
    ASSERT_TRUE(proxy.disable());
    EXPECT_EQ(settings_->writes, 0);
    ASSERT_TRUE(proxy.enable());
  }
  EXPECT_EQ(settings_->state.server, "proxy.corp:3128");
  EXPECT_TRUE(logs_.contains("WARN quorvel_client_lib::adblock::sysproxy: SystemProxy dropped while still enabled — "
                             "restoring system proxy settings"));
}

TEST(SystemProxyUndo, GuardianCommandsAreTheRestoreOfTheSavedSettings) {
  auto gnome = [](std::shared_ptr<platform::CommandRunner> runner) {
    return std::make_shared<platform::GnomeSystemProxySettings>(std::move(runner), std::vector<std::string>{"gsettings"});
  };
  platform::SystemProxySnapshot snap{"gnome", {{"org.gnome.system.proxy:mode", "'auto'"}}};
  EXPECT_EQ(undo_commands(gnome, snap),
            (std::vector<Argv>{{"gsettings", "set", "org.gnome.system.proxy", "mode", "'auto'"}}));
  EXPECT_EQ(undo_commands(gnome, std::nullopt),
            (std::vector<Argv>{{"gsettings", "set", "org.gnome.system.proxy", "mode", "'none'"}}));
  EXPECT_EQ(undo_commands(gnome, platform::SystemProxySnapshot{"windows-registry", {}}),
            (std::vector<Argv>{{"gsettings", "set", "org.gnome.system.proxy", "mode", "'none'"}}))
      << "a snapshot that cannot be restored: switch off";
}

}  // namespace
}  // namespace quorvel::adblock
