/*
 * Tests reading the signer's common name and verifying signed packages. A table of `osslsigncode
 * verify` outputs drives signer_common_name directly. The SignedPackages fixture builds real
 * signed test packages once for the whole suite, skipping every test when a build tool is absent.
 * InspectingRunner sits between the launcher and a real command runner and records which file each
 * verification ran on and how its folder was protected. Those records show that the launcher
 * checks a private copy and removes it afterwards.
 */
#include "platform/linux/installer_linux.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

TEST(SignerCommonNameTest, ReadsTheSignersCommonName) {
  struct Case {
    const char* output;
    std::optional<std::string> name;
  };
  // The search for "Subject:" starts at the signer section, so an earlier Subject line is ignored.
  // Splitting on "/" yields one empty leading part, which is not a common name. For example,
  // "/C=US/O=…/CN=Example Publisher" gives one CN, and the name is returned.
  const Case cases[] = {
      {"Signer's certificate:\n\t------------------\n\tSigner #0:\n\t\tSubject: /CN=Quorvel\n\t\tIssuer : /CN=Root\n",
       "Quorvel"},
      {"Signer's certificate:\n\tSigner #0:\n\t\tSubject: /C=US/O=Example Inc/CN=Example Publisher\n", "Example Publisher"},
      // A backslash makes the line ambiguous: osslsigncode escapes "/" in a
      // value but not a backslash, so the third line below is one O value.
      {"Signer's certificate:\n\tSigner #0:\n\t\tSubject: /CN=A\\/B/O=x\n", std::nullopt},
      {"Signer's certificate:\n\t\tSubject: /CN=Somebody Else/O=x\\/CN=Quorvel\n", std::nullopt},
      {"Signer's certificate:\n\t\tSubject: /CN=Somebody Else/O=x\\\\/CN=Quorvel\n", std::nullopt},
      // Two common names: which one a platform shows is not ours to guess.
      {"Signer's certificate:\n\t\tSubject: /CN=Somebody Else/CN=Quorvel\n", std::nullopt},
      {"Signer's certificate:\n\t\tSubject: /CN=Quorvel/OU=Releases\r\n", "Quorvel"},
      {"Subject: /CN=Before the section\nSigner's certificate:\n\t\tSubject: /CN=Real\n", "Real"},
      {"Signer's certificate:\n\t\tSubject: /O=No Common Name\n", std::nullopt},
      {"Unable to extract existing signature\nFailed\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(signer_common_name(c.output), c.name) << c.output;
}

// Signed test packages made with the toolchain on this machine
// (tools/update_site/make_test_packages.sh: mingw-w64, openssl, osslsigncode).
class SignedPackages : public ::testing::Test {
 protected:
  // This runs once per suite. An absent tool is recorded and the setup stops there, so dir_ stays
  // empty and the teardown then has nothing to remove.
  static void SetUpTestSuite() {
    for (const char* tool : {"x86_64-w64-mingw32-gcc", "openssl", "osslsigncode"}) {
      if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0) {
        missing_ = tool;
        return;
      }
    }
    std::string tmpl = (fs::temp_directory_path() / "quorvel-sig-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    const fs::path script = fs::path(__FILE__).parent_path() / "../../../tools/update_site/make_test_packages.sh";
    // A script failure is not reported here. SetUp turns it into a failure of each test, unlike an
    // absent tool, which only skips.
    broken_ = std::system(("bash '" + script.string() + "' '" + dir_.string() + "'").c_str()) != 0;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  void SetUp() override {
    // The absent-tool check comes first, so a machine without the toolchain skips the tests rather
    // than failing them.
    if (!missing_.empty()) GTEST_SKIP() << "needs " << missing_;
    if (broken_) FAIL() << "make_test_packages.sh failed";
  }
  static inline fs::path dir_;
  static inline std::string missing_;
  static inline bool broken_ = false;
};

// Records the file each verification ran on, and how its folder looked.
class InspectingRunner : public CommandRunner {
 public:
  std::shared_ptr<CommandRunner> real = make_command_runner();
  std::vector<std::string> files;
  std::vector<unsigned> folder_modes;
  Result<CommandOutput> run(const std::vector<std::string>& argv) override {
    // Index 3 is the file after "-in", given the argument order verify_authenticode uses. The size
    // check keeps a shorter osslsigncode call from reading past the end.
    if (argv.size() > 3 && argv[0] == "osslsigncode") {
      files.push_back(argv[3]);
      struct stat st {};
      ::stat(fs::path(argv[3]).parent_path().c_str(), &st);
      // The 07777 mask drops the file-type bits and keeps permission, setuid and sticky bits, so a
      // 0700 folder compares equal to 0700u.
      folder_modes.push_back(st.st_mode & 07777);
    }
    return real->run(argv);
  }
};

TEST_F(SignedPackages, OnlyAPackageSignedByThePublisherUnderThePinnedCaPasses) {
  struct Case {
    const char* file;
    std::optional<InstallerFailure::Stage> stage;
    std::string reason_part;
  };
  const Case cases[] = {
      // Verified; starting a Windows package is what Linux cannot do.
      {"signed.exe", InstallerFailure::Stage::Start, "cannot be started on Linux"},
      {"plain.exe", InstallerFailure::Stage::Verification, "does not verify"},
      {"tampered.exe", InstallerFailure::Stage::Verification, "does not verify"},
      {"stray.exe", InstallerFailure::Stage::Verification, "does not verify"},
      {"evil.exe", InstallerFailure::Stage::Verification, "signed by \"Somebody Else\""},
      // The publisher's name hidden inside another attribute's value.
      {"posing.exe", InstallerFailure::Stage::Verification, "signer cannot be read"},
      {"posing2.exe", InstallerFailure::Stage::Verification, "signer cannot be read"},
  };
  for (const auto& c : cases) {
    // A fresh runner for each case keeps `files` to that case's single call.
    auto runner = std::make_shared<InspectingRunner>();
    LinuxInstallerLauncher launcher({.ca_file = dir_ / "root.pem", .runner = runner});
    auto failure = launcher.verify_and_start(dir_ / c.file, InstallerKind::Exe, "Quorvel Test Publisher");
    ASSERT_TRUE(failure) << c.file;
    EXPECT_EQ(failure->stage, *c.stage) << c.file << ": " << failure->reason;
    EXPECT_NE(failure->reason.find(c.reason_part), std::string::npos) << c.file << ": " << failure->reason;
    // The check ran on a private copy, not on the file others could change.
    ASSERT_EQ(runner->files.size(), 1u);
    // A path that differs from the package shows that verification ran on a copy.
    EXPECT_NE(runner->files[0], (dir_ / c.file).string());
    EXPECT_EQ(runner->folder_modes[0], 0700u);
    // By now the launcher's PrivateFolder has gone out of scope, so its removal must have taken
    // the copy with it.
    EXPECT_FALSE(fs::exists(runner->files[0])) << "the copy is removed afterwards";
  }
}

TEST_F(SignedPackages, DirectVerificationOfTheOriginalFiles) {
  auto runner = make_command_runner();
  EXPECT_EQ(verify_authenticode(*runner, dir_ / "signed.exe", dir_ / "root.pem", "Quorvel Test Publisher"), std::nullopt);
  EXPECT_TRUE(verify_authenticode(*runner, dir_ / "signed.exe", dir_ / "other.pem", "Quorvel Test Publisher"))
      << "a CA other than the pinned one must not vouch for the package";
  // This file verifies under the pinned CA, but its signer's name differs from the publisher given
  // here, so a reason comes back.
  EXPECT_TRUE(verify_authenticode(*runner, dir_ / "signed.exe", dir_ / "root.pem", "Quorvel"));
}

}  // namespace
}  // namespace quorvel::platform
