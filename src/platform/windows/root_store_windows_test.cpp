/*
 * Tests CertutilRootStore with a FakeCommandRunner, which records each argument list and returns
 * replies set with reply or fail_to_start. They check the exact certutil arguments for install and
 * lookup, that a nonzero exit carries certutil's stderr, and that a program that fails to start
 * yields the runner's own text.
 */
#include "platform/windows/root_store_windows.h"

#include <gtest/gtest.h>

#include "platform/fake_command_runner.h"

namespace quorvel::platform::windows {
namespace {

TEST(CertutilRootStore, AddsToTheUserRootStore) {
  auto runner = std::make_shared<FakeCommandRunner>();
  CertutilRootStore store(runner);
  // The path holds a space yet is passed as one argument, unquoted.
  ASSERT_TRUE(store.install_user_root("C:\\Users\\a b\\AppData\\Local\\quorvel\\adblock\\rootCA.pem"));
  ASSERT_EQ(runner->calls().size(), 1u);
  EXPECT_EQ(runner->calls()[0], (std::vector<std::string>{"certutil", "-addstore", "-user", "Root",
                                                          "C:\\Users\\a b\\AppData\\Local\\quorvel\\adblock\\rootCA.pem"}));
}

TEST(CertutilRootStore, FailuresCarryTheToolsErrorOutput) {
  auto runner = std::make_shared<FakeCommandRunner>();
  runner->reply({"certutil", "-addstore"},
                {.exit_code = 2, .stdout_text = "Root \"Trusted Root\"\r\n", .stderr_text = "CertUtil: -addstore command FAILED: 0x80070005 (WIN32: 5 ERROR_ACCESS_DENIED)\r\n"});
  CertutilRootStore store(runner);
  auto refused = store.install_user_root("rootCA.pem");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "certutil failed: CertUtil: -addstore command FAILED: 0x80070005 (WIN32: 5 ERROR_ACCESS_DENIED)\r\n");

  auto missing = std::make_shared<FakeCommandRunner>();
  missing->fail_to_start({"certutil"}, "program not found");
  CertutilRootStore no_tool(missing);
  EXPECT_EQ(no_tool.install_user_root("rootCA.pem").error().text(), "Failed to run certutil: program not found");
}

TEST(CertutilRootStore, ContainsAsksVerifystoreForThisVeryCertificate) {
  const RootCertificate root{.file = "rootCA.pem", .common_name = "Quorvel Adblock Root CA", .der = "DER",
                             .sha1_hex = "0123456789abcdef0123456789abcdef01234567"};
  auto runner = std::make_shared<FakeCommandRunner>();
  // A nonzero exit means the thumbprint was not found, so contains returns false rather than an
  // error.
  runner->reply({"certutil", "-user", "-verifystore"}, {.exit_code = -2147024809});
  CertutilRootStore store(runner);
  EXPECT_EQ(store.contains(root).value(), false);
  // By thumbprint, not by name: an older root of the same name is not ours.
  EXPECT_EQ(runner->calls()[0], (std::vector<std::string>{"certutil", "-user", "-verifystore", "Root",
                                                          "0123456789abcdef0123456789abcdef01234567"}));
  auto found = std::make_shared<FakeCommandRunner>();
  // With no reply set, the run here ends with exit code 0, which contains reads as found.
  EXPECT_EQ(CertutilRootStore(found).contains(root).value(), true);
}

}  // namespace
}  // namespace quorvel::platform::windows
