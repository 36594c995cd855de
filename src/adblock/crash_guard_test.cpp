#include "adblock/crash_guard.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "adblock/fake_os_settings.h"
#include "util/atomic_file.h"
#include "util/log.h"

namespace quorvel::adblock {
namespace {

namespace fs = std::filesystem;
using testing::MemoryFirewall;
using testing::MemoryProxySettings;

class CrashGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-crash-guard-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  CrashGuardTargets targets(bool listening) {
    CrashGuardTargets t;
    t.proxy = proxy_;
    t.firewall = firewall_;
    t.saved_proxy_settings = dir_ / kSavedProxyFileName;
    t.proxy_listening = [listening](const std::string&, std::uint16_t) { return listening; };
    return t;
  }

  fs::path dir_;
  std::shared_ptr<MemoryProxySettings> proxy_ = std::make_shared<MemoryProxySettings>();
  std::shared_ptr<MemoryFirewall> firewall_ = std::make_shared<MemoryFirewall>();
  log::ScopedCapture logs_;
};

TEST_F(CrashGuardTest, CleanupResetsOurDeadProxyToTheSavedSettingsAndRemovesTheRule) {
  proxy_->state = {true, "proxy.corp:3128", std::nullopt};
  ASSERT_TRUE(write_file_atomically(dir_ / kSavedProxyFileName, platform::snapshot_to_json(*proxy_->snapshot())));
  proxy_->state = {true, "127.0.0.1:9898", "ours"};
  firewall_->rules = {"Quorvel-BlockQUIC"};
  cleanup_stale_state(targets(false));
  EXPECT_EQ(proxy_->state.server, "proxy.corp:3128");
  EXPECT_TRUE(proxy_->state.enabled);
  EXPECT_TRUE(firewall_->rules.empty());
  EXPECT_TRUE(logs_.contains("WARN quorvel_client_lib::adblock::crash_guard: Detected stale system proxy from previous "
                             "crash — resetting addr=127.0.0.1:9898"));
  EXPECT_TRUE(logs_.contains("Found stale QUIC blocking rule from previous crash — removing"));
}

TEST_F(CrashGuardTest, CleanupLeavesALiveProxyAndOtherProxiesAlone) {
  struct Case {
    platform::SystemProxyState state;
    bool listening;
  } cases[] = {
      {{true, "127.0.0.1:9898", "x"}, true},       // another running copy
      {{true, "proxy.corp:3128", "x"}, false},     // someone else's proxy
      {{false, "127.0.0.1:9898", "x"}, false},     // ours, but off
  };
  for (const auto& c : cases) {
    proxy_->state = c.state;
    proxy_->writes = 0;
    cleanup_stale_state(targets(c.listening));
    EXPECT_EQ(proxy_->writes, 0) << *c.state.server;
  }
  EXPECT_EQ(firewall_->removals, 0);
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(CrashGuardTest, CleanupSwallowsFailures) {
  proxy_->fail_read = true;
  firewall_->rules = {"Quorvel-BlockQUIC"};
  firewall_->fail_remove = true;
  cleanup_stale_state(targets(false));  // returns, whatever failed
  EXPECT_EQ(firewall_->removals, 1);
}

TEST_F(CrashGuardTest, CleanupProbesARealPortForAListener) {
  proxy_->state = {true, "127.0.0.1:1", "x"};
  auto t = targets(false);
  t.proxy_listening = nullptr;  // the real connection attempt; nothing listens on port 1
  t.proxy_port = 1;
  cleanup_stale_state(t);
  EXPECT_FALSE(proxy_->state.enabled);
}

// The hooks run in a dying process: each test kills a child process (a
// fork, so it shares the test's folder) and looks for the marks its undo
// left on disk.
class CrashHookDeathTest : public CrashGuardTest {
 protected:
  CrashGuardTargets marking_targets() {
    auto proxy = std::make_shared<testing::MarkerProxySettings>(dir_ / "proxy-undone");
    proxy->state = {true, "127.0.0.1:9898", "x"};
    auto firewall = std::make_shared<testing::MarkerFirewall>(dir_ / "rule-undone");
    firewall->rules = {"Quorvel-BlockQUIC"};
    CrashGuardTargets t;
    t.proxy = proxy;
    t.firewall = firewall;
    return t;
  }
};

TEST_F(CrashHookDeathTest, TerminateUndoesBothBeforeTheProcessGoes) {
  EXPECT_DEATH(
      {
        install_crash_panic_hook(marking_targets());
        std::terminate();
      },
      "");  // the log goes to standard output
  EXPECT_TRUE(fs::exists(dir_ / "proxy-undone"));
  EXPECT_TRUE(fs::exists(dir_ / "rule-undone"));
}

TEST_F(CrashHookDeathTest, AFatalSignalUndoesBothAndStillKillsWithThatSignal) {
  EXPECT_EXIT(
      {
        // The action the hook hands back to: the default (a sanitizer
        // runtime would otherwise report and exit instead).
        std::signal(SIGSEGV, SIG_DFL);
        install_crash_panic_hook(marking_targets());
        install_crash_panic_hook(marking_targets());  // a second start: one hook still
        std::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "");  // the log goes to standard output
  EXPECT_TRUE(fs::exists(dir_ / "proxy-undone"));
  EXPECT_TRUE(fs::exists(dir_ / "rule-undone"));
}

}  // namespace
}  // namespace quorvel::adblock
