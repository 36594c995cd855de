/*
 * Tests WindowsInstallerLauncher against a Harness whose backend lambdas record each verification,
 * refuse on request and start through a FakeCommandRunner. A Held object flips a shared flag while
 * it lives. This lets the tests check that the file is held at the moment of start, stays held
 * while the installer runs, and is released when the start fails.
 */
#include "platform/windows/installer_windows.h"

#include <gtest/gtest.h>

#include "platform/fake_command_runner.h"

namespace quorvel::platform::windows {
namespace {

// Sets *alive to true on construction and false on destruction, so a flag outside shows whether
// the package hold still exists.
struct Held : HeldPackage {
  explicit Held(bool* alive) : alive_(alive) { *alive_ = true; }
  ~Held() override { *alive_ = false; }
  bool* alive_;
};

struct Harness {
  FakeCommandRunner runner;
  bool held_alive = false;
  bool held_during_start = false;
  // When set, open_verified fails with this text instead of returning a hold.
  std::optional<std::string> refuse;
  std::vector<std::string> verified;
  // Receives the hold after a successful start; resetting it stands for the installer process
  // ending.
  std::unique_ptr<HeldPackage> running_installer_hold;

  WindowsInstallerLauncher launcher() {
    return WindowsInstallerLauncher(InstallerBackend{
        .open_verified = [this](const std::filesystem::path& p, const std::string& publisher)
            -> Result<std::unique_ptr<HeldPackage>> {
          verified.push_back(p.string() + "|" + publisher);
          if (refuse) return AppError::other(*refuse);
          return std::unique_ptr<HeldPackage>(std::make_unique<Held>(&held_alive));
        },
        .start = [this](const std::vector<std::string>& argv, std::unique_ptr<HeldPackage> held) -> Status {
          // Recorded before the run, so a hold released ahead of start would show up here as
          // false.
          held_during_start = held_alive;
          auto out = runner.run(argv);
          // On a failed run the hold is destroyed with this lambda's parameter, which the
          // failing-start test checks through held_alive.
          if (!out) return out.error();
          // The started installer is still running: it keeps the hold.
          running_installer_hold = std::move(held);
          return ok();
        }});
  }
};

const std::filesystem::path kMsi = "C:\\Users\\Ann Lee\\AppData\\Local\\Temp\\quorvel-updates\\setup 1.msi";
const std::filesystem::path kExe = "C:\\Users\\Ann Lee\\AppData\\Local\\Temp\\quorvel-updates\\setup.exe";

TEST(WindowsInstallerTest, StartsMsiexecOrThePackageWhileTheVerifiedFileIsHeld) {
  // Runs the same checks for an MSI package, started via msiexec /i, and for an executable that is
  // started directly.
  for (auto [path, kind, argv] : {std::tuple{kMsi, InstallerKind::Msi, std::vector<std::string>{"msiexec", "/i", kMsi.string()}},
                                  std::tuple{kExe, InstallerKind::Exe, std::vector<std::string>{kExe.string()}}}) {
    Harness h;
    auto launcher = h.launcher();
    EXPECT_FALSE(launcher.verify_and_start(path, kind, "Quorvel").has_value());
    ASSERT_EQ(h.runner.calls().size(), 1u);
    EXPECT_EQ(h.runner.calls()[0], argv);
    EXPECT_EQ(h.verified, std::vector<std::string>{path.string() + "|Quorvel"});
    EXPECT_TRUE(h.held_during_start) << "the file must be held when the installer is started";
    // msiexec opens the package only after it was started: the hold passes
    // to the running installer and ends with it, not with this call.
    EXPECT_TRUE(h.held_alive) << "released before the installer could read the package";
    h.running_installer_hold.reset();
    EXPECT_FALSE(h.held_alive);
  }
}

TEST(WindowsInstallerTest, ARefusedPackageIsNeverStarted) {
  Harness h;
  h.refuse = "the package is signed by \"Other\", not by \"Quorvel\"";
  auto failure = h.launcher().verify_and_start(kMsi, InstallerKind::Msi, "Quorvel");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->stage, InstallerFailure::Stage::Verification);
  EXPECT_EQ(failure->reason, *h.refuse);
  EXPECT_TRUE(h.runner.calls().empty());
}

TEST(WindowsInstallerTest, AStartThatFailsReportsTheOsReason) {
  Harness h;
  h.runner.fail_to_start({"msiexec"}, "The system cannot find the file specified.");
  auto failure = h.launcher().verify_and_start(kMsi, InstallerKind::Msi, "Quorvel");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->stage, InstallerFailure::Stage::Start);
  EXPECT_NE(failure->reason.find("The system cannot find the file specified."), std::string::npos) << failure->reason;
  EXPECT_FALSE(h.held_alive) << "nothing started: the file is released at once";
}

}  // namespace
}  // namespace quorvel::platform::windows
