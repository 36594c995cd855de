#include "platform/open_url.h"

#include <gtest/gtest.h>

#include "platform/fake_command_runner.h"

namespace quorvel::platform {
namespace {

TEST(OpenUrlTest, OpensOnlyWebAddressesAsOneArgument) {
  struct Case {
    std::string url;
    bool opened;
  };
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
    auto opened = open_url(runner, c.url);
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
  runner.reply({"xdg-open"}, {.exit_code = 3, .stdout_text = "", .stderr_text = "no method"});
  EXPECT_FALSE(open_url(runner, "https://example.org/"));
  FakeCommandRunner missing;
  missing.fail_to_start({"xdg-open"}, "not installed");
  auto opened = open_url(missing, "https://example.org/");
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().display().find("not installed"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::platform
