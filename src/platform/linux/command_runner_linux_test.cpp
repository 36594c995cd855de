#include <gtest/gtest.h>

#include "platform/command_runner.h"
#include "platform/fake_command_runner.h"

namespace quorvel::platform {
namespace {

TEST(PosixCommandRunnerTest, CapturesBothStreamsAndStatus) {
  auto runner = make_command_runner();
  auto out = runner->run({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->stdout_text, "out\n");
  EXPECT_EQ(out->stderr_text, "err\n");
}

TEST(PosixCommandRunnerTest, ArgumentsAreNeverInterpretedByAShell) {
  auto runner = make_command_runner();
  auto out = runner->run({"printf", "%s|", "a b", "$(id)", ";rm -rf x"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text, "a b|$(id)|;rm -rf x|");
}

TEST(PosixCommandRunnerTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto runner = make_command_runner();
  auto out = runner->run({"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text.size(), 300000u);
  EXPECT_EQ(out->stderr_text.size(), 300000u);
}

TEST(PosixCommandRunnerTest, MissingProgramIsAStartError) {
  auto runner = make_command_runner();
  auto out = runner->run({"quorvel-no-such-program"});
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().display().find("quorvel-no-such-program"), std::string::npos);
}

TEST(FakeCommandRunnerTest, ScriptedRepliesByPrefixInOrder) {
  FakeCommandRunner runner;
  runner.reply({"route", "print"}, {.exit_code = 0, .stdout_text = "first"});
  runner.reply({"route", "print"}, {.exit_code = 1, .stdout_text = "second"});
  runner.fail_to_start({"netsh"}, "not found");
  EXPECT_EQ(runner.run({"route", "print", "0.0.0.0"})->stdout_text, "first");
  EXPECT_EQ(runner.run({"route", "print"})->stdout_text, "second");
  EXPECT_EQ(runner.run({"route", "print"})->stdout_text, "second");
  EXPECT_FALSE(runner.run({"netsh", "x"}));
  EXPECT_EQ(runner.run({"other"})->exit_code, 0);
  EXPECT_EQ(runner.calls().size(), 5u);
}

}  // namespace
}  // namespace quorvel::platform
