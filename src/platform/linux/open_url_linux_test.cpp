/*
 * Runs open_url_as on a FakeCommandRunner. An accepted address must produce exactly one call with
 * the address as its own argument, and a refused one no call at all. A nonzero exit or a launch
 * failure must surface as an error. With an invoking user given, the argv must go through setpriv
 * and env as that user.
 */
#include "platform/linux/open_url_linux.h"

#include <gtest/gtest.h>

#include "platform/fake_command_runner.h"

namespace quorvel::platform {
namespace {

TEST(OpenUrlTest, OpensOnlyWebAddressesAsOneArgument) {
  struct Case {
    std::string url;
    bool opened;
  };
  // The uppercase scheme is accepted; other schemes, option-like text, a scheme with no host, and
  // addresses holding a space or newline are refused.
  const std::vector<Case> cases = {
      {"https://project.example/auth/v1/authorize?provider=google&code_challenge=x", true},
      {"HTTP://example.org/", true},
      {"file:///etc/passwd", false},
      {"-v", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"https://example.org/a b", false},
      {"https://example.org/\n--x", false},
  };
  for (const auto& c : cases) {
    FakeCommandRunner runner;
    auto opened = open_url_as(runner, c.url, std::nullopt);
    EXPECT_EQ(bool(opened), c.opened) << c.url;
    if (c.opened) {
      EXPECT_EQ(runner.calls(), (std::vector<std::vector<std::string>>{{"xdg-open", c.url}}));
    } else {
      EXPECT_TRUE(runner.calls().empty()) << c.url;
    }
  }
}

TEST(OpenUrlTest, OpenerFailureIsReported) {
  FakeCommandRunner runner;
  // Exit status 3 with stderr text must make the call fail.
  runner.reply({"xdg-open"}, {.exit_code = 3, .stdout_text = "", .stderr_text = "no method"});
  EXPECT_FALSE(open_url_as(runner, "https://example.org/", std::nullopt));
  FakeCommandRunner missing;
  missing.fail_to_start({"xdg-open"}, "not installed");
  auto opened = open_url_as(missing, "https://example.org/", std::nullopt);
  ASSERT_FALSE(opened);
  // The launch failure's own message must reach the displayed error.
  EXPECT_NE(opened.error().display().find("not installed"), std::string::npos);
}

// Run as root for a user, the browser is that user's, not root's.
TEST(OpenUrlTest, WhileElevatedForAUserTheBrowserRunsAsThatUser) {
  FakeCommandRunner runner;
  const std::string url = "https://example.org/?a=b";
  // The home containing a space stays inside the single "HOME=" argument, and the gid is given
  // separately from the uid.
  ASSERT_TRUE(open_url_as(runner, url, LinuxKnownFolders::InvokingUser{1000, 1001, "/home/ann lee"}));
  EXPECT_EQ(runner.calls(), (std::vector<std::vector<std::string>>{
                                {"setpriv", "--reuid=1000", "--regid=1001", "--init-groups", "--", "env",
                                 "HOME=/home/ann lee", "xdg-open", url}}));
  // A refused address under a user runs nothing, so the call count stays at one.
  EXPECT_FALSE(open_url_as(runner, "file:///root/.ssh/id_rsa", LinuxKnownFolders::InvokingUser{1000, 1001, "/h"}));
  EXPECT_EQ(runner.calls().size(), 1u);
}

}  // namespace
}  // namespace quorvel::platform
