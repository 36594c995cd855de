/*
 * Checks the registry back end against a FakeCommandRunner: each test sets replies for reg and
 * PowerShell argvs, calls the back end, then compares the recorded argvs and returned errors. The
 * helpers build the exact argv lists and reg listings the code is expected to produce and parse.
 * kMissing and kDenied stand for the two kinds of refusal the code tells apart: a value reg cannot
 * find, and any other error. parse_reg_query is tested on its own, with no runner.
 */
#include "platform/windows/system_proxy_windows.h"

#include <gtest/gtest.h>

#include "platform/fake_command_runner.h"

namespace quorvel::platform::windows {
namespace {

using Argv = std::vector<std::string>;

// The system folder handed to every back end here; kReg and the refresh argv build their paths
// from it, as the constructor does.
const std::string kSys = R"(C:\Windows\System32)";
const std::string kReg = kSys + R"(\reg.exe)";
const std::string kKey = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings)";
// The refresh argv exactly as refresh passes it, compared whole in the call lists.
const Argv kRefresh = {kSys + R"(\WindowsPowerShell\v1.0\powershell.exe)", "-NoProfile", "-NonInteractive",
                       "-Command",
                       "[System.Net.WebRequest]::DefaultWebProxy = [System.Net.WebRequest]::GetSystemWebProxy()"};

// An add argv as write builds it, with /f last.
Argv add(const std::string& name, const std::string& type, const std::string& data) {
  return {kReg, "add", kKey, "/v", name, "/t", type, "/d", data, "/f"};
}
Argv query(const std::string& name) { return {kReg, "query", kKey, "/v", name}; }

// What reg prints on Windows 11.
std::string listing(const std::string& name, const std::string& type, const std::string& data) {
  // A heading line with no indent, then a value line indented by four blanks with four blanks
  // between columns and \r\n line ends: the shape parse_reg_query walks.
  return "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\r\n    " + name +
         "    " + type + "    " + data + "\r\n\r\n";
}
// Its stderr holds "unable to find", so query reads it as an absent value and remove treats it as
// done.
const CommandOutput kMissing{1, "", "ERROR: The system was unable to find the specified registry key or value.\r\n"};
// A refusal without that phrase, so any step that meets it fails.
const CommandOutput kDenied{1, "", "ERROR: Access is denied.\r\n"};

class WindowsSystemProxyTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeCommandRunner> runner_ = std::make_shared<FakeCommandRunner>();
  // Built on the fixture's runner, so tests can set replies on it and read the recorded calls.
  WindowsSystemProxySettings proxy_{runner_, kSys};
};

// The third case asks in lower case and has blanks in the data, the fifth asks for a name the
// listing lacks, and the last gives empty output. Expected type and data are both absent when no
// value is found.
TEST(RegQueryParse, ReadsTypeAndDataOfTheNamedValue) {
  struct Case {
    std::string output, name;
    std::optional<std::string> type, data;
  } cases[] = {
      {listing("ProxyEnable", "REG_DWORD", "0x1"), "ProxyEnable", "REG_DWORD", "0x1"},
      {listing("ProxyServer", "REG_SZ", "proxy.corp:8080"), "ProxyServer", "REG_SZ", "proxy.corp:8080"},
      // Data may hold blanks; names compare without case.
      {listing("ProxyOverride", "REG_SZ", "a b;<local>"), "proxyoverride", "REG_SZ", "a b;<local>"},
      {listing("ProxyServer", "REG_SZ", ""), "ProxyServer", "REG_SZ", ""},
      {listing("ProxyServer", "REG_SZ", "x"), "ProxyEnable", std::nullopt, std::nullopt},
      {"", "ProxyEnable", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse_reg_query(c.output, c.name);
    // Checks found-or-not before the contents, printing the listing on failure.
    ASSERT_EQ(v.has_value(), c.type.has_value()) << c.output;
    if (v) {
      EXPECT_EQ(v->type, *c.type);
      EXPECT_EQ(v->data, *c.data);
    }
  }
}

TEST_F(WindowsSystemProxyTest, EnableWritesTheSwitchLastThenRefreshes) {
  ASSERT_TRUE(proxy_.enable("127.0.0.1:9898", std::string(kProxyBypassList)));
  // Pins the bypass list's length, so any change to the list also shows up in this test.
  EXPECT_EQ(kProxyBypassList.size(), 182u);
  // Server, override and switch in that order, then one refresh.
  EXPECT_EQ(runner_->calls(), (std::vector<Argv>{add("ProxyServer", "REG_SZ", "127.0.0.1:9898"),
                                                 add("ProxyOverride", "REG_SZ", std::string(kProxyBypassList)),
                                                 add("ProxyEnable", "REG_DWORD", "1"), kRefresh}));
}

TEST_F(WindowsSystemProxyTest, TheRefreshCannotFailTheSwitch) {
  // The refresh fails to start, then later exits 1; enable and disable still succeed, since
  // refresh drops its result.
  runner_->fail_to_start({kRefresh[0]}, "powershell missing");
  EXPECT_TRUE(proxy_.enable("127.0.0.1:9898", "x"));
  runner_->reply({kRefresh[0]}, {1, "", "refused"});
  EXPECT_TRUE(proxy_.disable());
}

TEST_F(WindowsSystemProxyTest, DisableWritesOnlyTheSwitchThenRefreshes) {
  ASSERT_TRUE(proxy_.disable());
  EXPECT_EQ(runner_->calls(), (std::vector<Argv>{add("ProxyEnable", "REG_DWORD", "0"), kRefresh}));
}

// Each case makes one of the three writes fail, either unable to start or refused. calls counts
// the writes up to and including the failed one, with no refresh after it.
TEST_F(WindowsSystemProxyTest, AFailedWriteStopsWithItsStepText) {
  struct Case {
    std::string value;
    bool cannot_start;
    std::string text;
    std::size_t calls;
  } cases[] = {
      {"ProxyServer", true, "Failed to set proxy server in Windows registry: no reg", 1},
      {"ProxyOverride", false, "Failed to set proxy override in Windows registry: ERROR: Access is denied.", 2},
      {"ProxyEnable", false, "Failed to enable proxy in Windows registry: ERROR: Access is denied.", 3},
  };
  for (const auto& c : cases) {
    auto runner = std::make_shared<FakeCommandRunner>();
    // Replies are set on the leading words of the argv, up to the value's name.
    if (c.cannot_start) runner->fail_to_start({kReg, "add", kKey, "/v", c.value}, "no reg");
    else runner->reply({kReg, "add", kKey, "/v", c.value}, kDenied);
    WindowsSystemProxySettings proxy(runner, kSys);
    auto s = proxy.enable("127.0.0.1:9898", "x");
    ASSERT_FALSE(s) << c.value;
    EXPECT_EQ(s.error().text(), c.text);
    EXPECT_EQ(runner->calls().size(), c.calls) << "no refresh after a failed write";
  }
}

TEST_F(WindowsSystemProxyTest, ARefusedDisableIsAnError) {
  // Empty stderr and stdout, so the error text falls back to the exit status.
  runner_->reply({kReg, "add"}, {1, "", ""});
  auto s = proxy_.disable();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "Failed to disable proxy in Windows registry: reg exited with status 1");
}

TEST_F(WindowsSystemProxyTest, ReadsStateAndMissingValues) {
  runner_->reply(query("ProxyEnable"), {0, listing("ProxyEnable", "REG_DWORD", "0x1"), ""});
  runner_->reply(query("ProxyServer"), {0, listing("ProxyServer", "REG_SZ", "127.0.0.1:9898"), ""});
  // The missing override leaves bypass empty instead of failing the read.
  runner_->reply(query("ProxyOverride"), kMissing);
  auto state = proxy_.read();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->enabled);
  EXPECT_EQ(state->server, "127.0.0.1:9898");
  EXPECT_FALSE(state->bypass);
}

TEST_F(WindowsSystemProxyTest, ARefusedQueryIsAnError) {
  // Access denied is not a missing value, so both read and snapshot stop with an error.
  runner_->reply(query("ProxyEnable"), kDenied);
  EXPECT_FALSE(proxy_.read());
  EXPECT_FALSE(proxy_.snapshot());
}

TEST_F(WindowsSystemProxyTest, SnapshotAndRestorePutTheUsersValuesBackSwitchFirst) {
  // A switch listed as "0x1" is saved as "1", and the missing override is saved with no data.
  runner_->reply(query("ProxyEnable"), {0, listing("ProxyEnable", "REG_DWORD", "0x1"), ""});
  runner_->reply(query("ProxyServer"), {0, listing("ProxyServer", "REG_SZ", "proxy.corp:8080"), ""});
  runner_->reply(query("ProxyOverride"), kMissing);
  auto snap = proxy_.snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(*snap, (SystemProxySnapshot{"windows-registry",
                                        {{"ProxyEnable", "1"}, {"ProxyServer", "proxy.corp:8080"},
                                         {"ProxyOverride", std::nullopt}}}));
  // The snapshot survives a JSON round trip unchanged.
  auto round = snapshot_from_json(snapshot_to_json(*snap));
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, *snap);

  runner_->clear_calls();
  // The delete of the absent override meets kMissing and still succeeds.
  runner_->reply({kReg, "delete"}, kMissing);  // already absent: fine
  ASSERT_TRUE(proxy_.restore(*snap));
  // The switch is written first, then the other values in snapshot order, with the absent one
  // deleted, then one refresh.
  EXPECT_EQ(runner_->calls(),
            (std::vector<Argv>{add("ProxyEnable", "REG_DWORD", "1"), add("ProxyServer", "REG_SZ", "proxy.corp:8080"),
                               {kReg, "delete", kKey, "/v", "ProxyOverride", "/f"}, kRefresh}));
}

TEST_F(WindowsSystemProxyTest, RestoreRefusesForeignOrUnknownSnapshotsBeforeWriting) {
  // A foreign back end, a name outside the three and an unparseable switch are each refused.
  for (const auto& snap : {SystemProxySnapshot{"gnome", {{"org.gnome.system.proxy:mode", "'none'"}}},
                           SystemProxySnapshot{"windows-registry", {{"AutoConfigURL", "http://x/"}}},
                           SystemProxySnapshot{"windows-registry", {{"ProxyEnable", "yes"}}}}) {
    EXPECT_FALSE(proxy_.restore(snap));
  }
  // All three are refused before any command runs.
  EXPECT_TRUE(runner_->calls().empty());
}

TEST_F(WindowsSystemProxyTest, RefusedRestoreStepIsAnError) {
  runner_->reply({kReg, "delete"}, kDenied);
  // A snapshot holding only an absent ProxyServer leads to just one delete, and the denied reply
  // makes the restore fail.
  EXPECT_FALSE(proxy_.restore({"windows-registry", {{"ProxyServer", std::nullopt}}}));
}

}  // namespace
}  // namespace quorvel::platform::windows
