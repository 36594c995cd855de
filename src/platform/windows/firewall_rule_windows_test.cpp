/*
 * Drives WindowsFirewallRules through a FakeCommandRunner scripted with netsh's exit codes and
 * texts, one case at a time. For each case, script() installs a fresh runner and rebuilds the
 * firewall on it. That runner either answers the expected argument vector or fails to start it, so
 * every case checks exactly one call. Each test then compares the recorded call, whether the
 * result succeeded, and the error text or the found flag.
 */
#include "platform/windows/firewall_rule_windows.h"

#include <gtest/gtest.h>

#include "platform/fake_command_runner.h"

namespace quorvel::platform::windows {
namespace {

using Argv = std::vector<std::string>;

// The path netsh() builds from the system folder given to the firewall.
const std::string kNetsh = R"(C:\Windows\System32\netsh.exe)";
const Argv kAdd = {kNetsh, "advfirewall", "firewall", "add", "rule", "name=Quorvel-BlockQUIC",
                   "dir=out", "action=block", "protocol=UDP", "remoteport=443", "profile=any"};
const Argv kDelete = {kNetsh, "advfirewall", "firewall", "delete", "rule", "name=Quorvel-BlockQUIC"};
const Argv kShow = {kNetsh, "advfirewall", "firewall", "show", "rule", "name=Quorvel-BlockQUIC"};

// What netsh prints on Windows 11.
const std::string kNoRules = "No rules match the specified criteria.\r\n";
// A rule listing: it names the rule and has no no-rule message, so exists() reports true.
const std::string kShowListing =
    "\r\nRule Name:                            Quorvel-BlockQUIC\r\n"
    "----------------------------------------------------------------------\r\n"
    "Enabled:                              Yes\r\nDirection:                            Out\r\n"
    "Profiles:                             Domain,Private,Public\r\nProtocol:                             UDP\r\n"
    "RemotePort:                           443\r\nAction:                               Block\r\nOk.\r\n\r\n";

struct Case {
  const char* what;
  CommandOutput output;
  // Makes the runner fail to start netsh instead of replying.
  bool cannot_start = false;
  // Expected: success, or the error text.
  std::optional<std::string> error;
};

class WindowsFirewallTest : public ::testing::Test {
 protected:
  // Declared before firewall_, which is built from it.
  std::shared_ptr<FakeCommandRunner> runner_ = std::make_shared<FakeCommandRunner>();
  WindowsFirewallRules firewall_{runner_, R"(C:\Windows\System32)"};

  void script(const Argv& argv, const Case& c) {
    // A new runner per case, so calls() holds only this case's call.
    runner_ = std::make_shared<FakeCommandRunner>();
    if (c.cannot_start) runner_->fail_to_start(argv, "The system cannot find the file specified.");
    else runner_->reply(argv, c.output);
    firewall_ = WindowsFirewallRules(runner_, R"(C:\Windows\System32)");
  }
};

TEST_F(WindowsFirewallTest, AddRuleOutcomes) {
  // A failed add reports stderr, a blank, then stdout, untrimmed. A nonzero exit with "already
  // exists" in either stream still succeeds.
  const Case cases[] = {
      {"added", {0, "Ok.\r\n\r\n", ""}},
      {"already there (stdout)", {1, "The rule already exists.\r\n", ""}},
      {"already there (stderr)", {1, "", "A rule with this name already exists.\r\n"}},
      {"refused", {1, "The requested operation requires elevation (Run as administrator).\r\n", "denied\r\n"},
       false, "denied\r\n The requested operation requires elevation (Run as administrator).\r\n"},
      {"netsh missing", {}, true, "Failed to run netsh: The system cannot find the file specified."},
  };
  for (const auto& c : cases) {
    script(kAdd, c);
    auto s = firewall_.add_outbound_udp_block("Quorvel-BlockQUIC", 443);
    // Exactly one netsh call per operation, with the full argument vector.
    EXPECT_EQ(runner_->calls(), std::vector<Argv>{kAdd}) << c.what;
    ASSERT_EQ(s.has_value(), !c.error) << c.what;
    if (c.error) {
      EXPECT_EQ(s.error().text(), *c.error) << c.what;
    }
  }
}

TEST_F(WindowsFirewallTest, DeleteRuleOutcomes) {
  // "Element not found." matches "not found" and counts as already deleted. An empty stdout leaves
  // a trailing blank after the stderr text.
  const Case cases[] = {
      {"deleted", {0, "\r\nDeleted 2 rule(s).\r\nOk.\r\n\r\n", ""}},
      {"no rule (stdout)", {1, kNoRules, ""}},
      {"no rule (stderr)", {1, "", kNoRules}},
      {"not found", {1, "", "Element not found.\r\n"}},
      {"refused", {1, "", "Access is denied.\r\n"}, false, "Access is denied.\r\n "},
      {"netsh missing", {}, true, "Failed to run netsh: The system cannot find the file specified."},
  };
  for (const auto& c : cases) {
    script(kDelete, c);
    auto s = firewall_.remove("Quorvel-BlockQUIC");
    EXPECT_EQ(runner_->calls(), std::vector<Argv>{kDelete}) << c.what;
    ASSERT_EQ(s.has_value(), !c.error) << c.what;
    if (c.error) {
      EXPECT_EQ(s.error().text(), *c.error) << c.what;
    }
  }
}

TEST_F(WindowsFirewallTest, ShowRuleOutcomes) {
  struct ShowCase {
    const char* what;
    CommandOutput output;
    bool cannot_start;
    std::optional<bool> exists;  // none: an error
  } cases[] = {
      {"present", {0, kShowListing, ""}, false, true},
      {"absent", {1, kNoRules, ""}, false, false},
      {"refused", {1, "", "Access is denied.\r\n"}, false, std::nullopt},
      {"netsh missing", {}, true, std::nullopt},
  };
  // Exit code 1 with a no-rule message means absent. "Access is denied." with a nonzero exit is
  // neither a listing nor a no-rule message, so it is an error.
  for (const auto& c : cases) {
    // script() ignores the error field, so it is left empty.
    script(kShow, {c.what, c.output, c.cannot_start, std::nullopt});
    auto there = firewall_.exists("Quorvel-BlockQUIC");
    EXPECT_EQ(runner_->calls(), std::vector<Argv>{kShow}) << c.what;
    ASSERT_EQ(there.has_value(), c.exists.has_value()) << c.what;
    if (c.exists) {
      EXPECT_EQ(*there, *c.exists) << c.what;
    }
  }
}

}  // namespace
}  // namespace quorvel::platform::windows
