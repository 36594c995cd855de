#include "app/elevation.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

namespace quorvel::app {
namespace {

class FakeElevation : public platform::Elevation {
 public:
  bool elevated = false;
  Result<std::filesystem::path> exe = std::filesystem::path("/opt/quorvel/quorvel_client");
  std::vector<std::string> args;
  platform::RelaunchOutcome outcome = platform::RelaunchOutcome::Accepted;
  int relaunches = 0;
  std::filesystem::path relaunched_exe;
  std::vector<std::string> relaunched_args;

  bool is_elevated() override { return elevated; }
  Result<std::filesystem::path> current_executable() override { return exe; }
  std::vector<std::string> arguments() override { return args; }
  platform::RelaunchOutcome relaunch_elevated(const std::filesystem::path& executable,
                                              const std::vector<std::string>& arguments) override {
    ++relaunches;
    relaunched_exe = executable;
    relaunched_args = arguments;
    return outcome;
  }
  int relaunched_status = 0;
  int relaunched_exit_status() override { return relaunched_status; }
};

TEST(EnsureElevatedTest, ElevatedProcessRunsAndNeverRelaunches) {
  FakeElevation elevation;
  elevation.elevated = true;
  int runs = 0;
  std::ostringstream err;
  EXPECT_EQ(ensure_elevated(elevation, [&] { ++runs; return 0; }, err), 0);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(elevation.relaunches, 0);
  // The start-up sequence's own status is the process's.
  EXPECT_EQ(ensure_elevated(elevation, [] { return 101; }, err), 101);
}

TEST(EnsureElevatedTest, RelaunchPassesArgumentsAndMapsOutcomeToStatus) {
  const std::vector<std::string> args = {"quorvel://auth/callback?code=x", "two words", ""};
  struct Case {
    platform::RelaunchOutcome outcome;
    int status;
  };
  for (auto c : {Case{platform::RelaunchOutcome::Accepted, 0}, Case{platform::RelaunchOutcome::Refused, 1}}) {
    FakeElevation elevation;
    elevation.args = args;
    elevation.outcome = c.outcome;
    bool ran = false;
    std::ostringstream err;
    EXPECT_EQ(ensure_elevated(elevation, [&] { ran = true; return 0; }, err), c.status);
    EXPECT_FALSE(ran);
    EXPECT_EQ(elevation.relaunches, 1);
    EXPECT_EQ(elevation.relaunched_exe, "/opt/quorvel/quorvel_client");
    EXPECT_EQ(elevation.relaunched_args, args);
    EXPECT_EQ(err.str(), "");
  }
}

// Where the platform waits for the elevated copy, its status is the start's:
// a copy that failed to start up must not look like a normal end.
TEST(EnsureElevatedTest, AWaitedForCopysStatusIsTheStartsStatus) {
  FakeElevation elevation;
  elevation.relaunched_status = 101;
  std::ostringstream err;
  EXPECT_EQ(ensure_elevated(elevation, [] { return 0; }, err), 101);
  elevation.outcome = platform::RelaunchOutcome::Refused;
  EXPECT_EQ(ensure_elevated(elevation, [] { return 0; }, err), 1);
}

TEST(EnsureElevatedTest, UnknownExecutablePathStopsWith101) {
  FakeElevation elevation;
  elevation.exe = AppError::other("no /proc");
  std::ostringstream err;
  EXPECT_EQ(ensure_elevated(elevation, [] { return 0; }, err), 101);
  EXPECT_EQ(elevation.relaunches, 0);
  EXPECT_EQ(err.str(), "Failed to get current exe path: no /proc\n");
}

}  // namespace
}  // namespace quorvel::app
