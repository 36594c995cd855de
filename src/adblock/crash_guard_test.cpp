#include "adblock/crash_guard.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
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

// A real listener at the proxy's address, of nobody, of this user, or of
// another account (a child that became "nobody"): only this user's keeps
// the settings.
TEST_F(CrashGuardTest, CleanupKeepsTheSettingsOnlyForAListenerOfThisUsersOwn) {
  enum class Listener { none, ours, another_account } const kinds[] = {Listener::none, Listener::ours,
                                                                       Listener::another_account};
  for (Listener kind : kinds) {
    if (kind == Listener::another_account && ::geteuid() != 0) {
      std::cout << "[ SKIPPED  ] another account's listener needs root" << std::endl;
      continue;
    }
    // A port that nothing holds: bound, noted, let go (or kept).
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t size = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
    const auto port = ntohs(at.sin_port);
    pid_t child = -1;
    if (kind == Listener::ours) {
      ASSERT_EQ(::listen(fd, 1), 0);
    } else if (kind == Listener::another_account) {
      // A socket belongs to whoever made it: the child makes its own.
      ::close(fd);
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      child = ::fork();
      if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
        const int theirs = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(theirs, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(theirs, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(theirs, 1) != 0) ::_exit(2);
        (void)::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
      }
      ::close(ready[1]);
      char c;
      ASSERT_EQ(::read(ready[0], &c, 1), 1);
      ::close(ready[0]);
    }
    if (kind == Listener::none) ::close(fd);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    proxy_->state = {true, address, "x"};
    auto t = targets(false);
    t.proxy_listening = nullptr;  // the real question to the OS
    t.proxy_port = port;
    cleanup_stale_state(t);
    const bool kept = proxy_->state.enabled;
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    if (kind == Listener::ours) ::close(fd);
    EXPECT_EQ(kept, kind == Listener::ours) << "listener kind " << static_cast<int>(kind);
  }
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
