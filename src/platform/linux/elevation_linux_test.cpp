#include "platform/linux/elevation_linux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/elevation.h"

namespace quorvel::platform::linux_elevation {
namespace {

namespace fs = std::filesystem;

TEST(LinuxElevationTest, NetAdminIsReadFromTheEffectiveSet) {
  struct Case {
    std::string status;
    bool net_admin;
  };
  const std::vector<Case> cases = {
      {"Name:\tx\nCapInh:\t0000000000000000\nCapPrm:\t0000000000001000\nCapEff:\t0000000000001000\n", true},
      {"CapEff:\t000001ffffffffff\n", true},
      // Permitted but not effective: not usable.
      {"CapPrm:\t0000000000001000\nCapEff:\t0000000000000000\n", false},
      {"CapEff:\t0000000000000800\n", false},  // CAP_NET_BIND_SERVICE only
      {"CapEff:\tzz\n", false},
      {"Name:\tx\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(status_has_net_admin(c.status), c.net_admin) << c.status;
}

TEST(LinuxElevationTest, PkexecVectorKeepsSessionVariablesAndArgumentsIntact) {
  std::map<std::string, std::string> env = {
      {"DISPLAY", ":5"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
      {"XAUTHORITY", "/home/u/.Xauthority"}, {"HOME", "/home/u"}};
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  auto argv = pkexec_argv("pkexec", "/opt/quorvel/quorvel_client",
                          {"quorvel://auth/callback?code=a b", "--x=y", ""}, lookup);
  ASSERT_TRUE(argv) << argv.error().display();
  EXPECT_EQ(*argv, (std::vector<std::string>{
                       "pkexec", "/usr/bin/env", "DISPLAY=:5", "XAUTHORITY=/home/u/.Xauthority",
                       "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "/opt/quorvel/quorvel_client",
                       "quorvel://auth/callback?code=a b", "--x=y", ""}));
}

TEST(LinuxElevationTest, PkexecVectorRefusesPathsEnvWouldMisread) {
  auto none = [](std::string_view) { return std::optional<std::string>(); };
  EXPECT_FALSE(pkexec_argv("pkexec", "relative/quorvel_client", {}, none));
  EXPECT_FALSE(pkexec_argv("pkexec", "/opt/a=b/quorvel_client", {}, none));
}

TEST(LinuxElevationTest, RefusalIsReadFromPkexecStatus) {
  EXPECT_TRUE(pkexec_refused(126));
  EXPECT_TRUE(pkexec_refused(127));
  EXPECT_FALSE(pkexec_refused(0));
  EXPECT_FALSE(pkexec_refused(101));  // the elevated program's own start-up failure
}

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvel-elevation-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path script(const std::string& name, const std::string& body) {
    auto path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }
  fs::path dir_;
};

// A stand-in pkexec that runs its arguments, as the real one does after the
// user agreed; the "program" records the arguments it received.
TEST_F(ScratchDir, ArgumentsReachTheElevatedCopyUnchanged) {
  auto pkexec = script("pkexec", "exec \"$@\"\n");
  auto record = dir_ / "args.txt";
  auto program = script("program", "for a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done > " + record.string() +
                                       "\nprintf '%s' \"$DISPLAY\" > " + (dir_ / "display.txt").string() + "\n");
  const std::vector<std::string> args = {"quorvel://auth/callback?code=x y", "'; touch /tmp/pwned #", "$(id)"};
  auto argv = pkexec_argv(pkexec.string(), program, args, [](std::string_view name) {
    return name == "DISPLAY" ? std::optional<std::string>(":7") : std::nullopt;
  });
  ASSERT_TRUE(argv);
  auto status = spawn_and_wait(*argv);
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(*status, 0);
  std::ifstream in(record);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "quorvel://auth/callback?code=x y\n--\n'; touch /tmp/pwned #\n--\n$(id)\n--\n");
  std::ifstream display(dir_ / "display.txt");
  std::string shown;
  std::getline(display, shown);
  EXPECT_EQ(shown, ":7");
}

TEST_F(ScratchDir, SpawnReportsExitStatusAndStartFailure) {
  auto refuse = script("refuse", "exit 126\n");
  auto status = spawn_and_wait({refuse.string()});
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 126);
  EXPECT_FALSE(spawn_and_wait({(dir_ / "missing").string()}));
}

TEST(LinuxElevationTest, ReportsOwnExecutableAndArguments) {
  auto elevation = make_elevation();
  auto exe = elevation->current_executable();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "quorvel_platform_tests");
  if (::geteuid() == 0) {
    EXPECT_TRUE(elevation->is_elevated());
  }
}

}  // namespace
}  // namespace quorvel::platform::linux_elevation
