/*
 * Checks the Wintun setup flow without a driver or Windows. Harness stands in for the executable
 * folder, the file check, adapter creation and the pause, recording every configuration it is
 * handed and every pause asked for. FakeCommandRunner records the clean-up commands and can be
 * told to fail or to reply. Each test builds a Harness, sets how many attempts fail, runs
 * open_with_stale_cleanup and inspects what was recorded, with log::ScopedCapture catching the log
 * lines. decode_output_lossy is checked directly on hand-made byte strings.
 */
#include "platform/windows/wintun_adapter_setup.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/fake_command_runner.h"
#include "util/log.h"

namespace quorvel::platform::wintun {
namespace {

namespace fs = std::filesystem;

// A device that moves no data. Reads report 0 bytes or nothing waiting, and writes report the
// whole packet taken.
class NullDevice final : public TunDevice {
 public:
  boost::asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t>) override { co_return std::size_t{0}; }
  Result<std::optional<std::size_t>> try_read(std::span<std::uint8_t>) override { return std::optional<std::size_t>(); }
  boost::asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> p) override { co_return p.size(); }
  Result<std::optional<std::size_t>> try_write(std::span<const std::uint8_t> p) override {
    return std::optional<std::size_t>(p.size());
  }
  void cancel() override {}
  const std::string& name() const override { return name_; }

 private:
  std::string name_ = "Quorvel";
};

// The facility: fails the first `failures` attempts, records every config.
struct Harness {
  // How many create calls fail before one succeeds.
  int failures = 0;
  std::vector<TunConfig> attempts;
  std::vector<std::chrono::milliseconds> sleeps;
  // Only the file beside the program exists by default, so library_path picks it. Clearing the set
  // makes every lookup fail.
  std::set<fs::path> files = {fs::path("C:/Program Files/Quorvel") / "wintun.dll"};
  FakeCommandRunner runner;

  // The lambdas capture this, so the Harness must stay in place and outlive every call made
  // through the returned hooks.
  SetupHooks hooks() {
    return SetupHooks{
        .exe_dir = fs::path("C:/Program Files/Quorvel"),
        .exists = [this](const fs::path& p) { return files.count(p) > 0; },
        .create = [this](const TunConfig& c) -> Result<std::unique_ptr<TunDevice>> {
          attempts.push_back(c);
          // attempts already holds this call. With failures = 1, the first call (size 1) fails and
          // the second (size 2) returns a device.
          if (static_cast<int>(attempts.size()) <= failures) return AppError::tunnel("Wintun adapter busy");
          return std::unique_ptr<TunDevice>(std::make_unique<NullDevice>());
        },
        .runner = &runner,
        .sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); },
    };
  }
};

TEST(WintunLibraryPath, BesideTheProgramFirstThenResourcesNeverTheSearchOrder) {
  const fs::path dir = "C:/Program Files/Quorvel";
  const fs::path beside = dir / "wintun.dll", resources = dir / "resources" / "wintun.dll";
  struct Case {
    std::set<fs::path> present;
    std::optional<fs::path> expected;
  };
  const std::vector<Case> cases = {
      {{beside, resources}, beside},
      {{resources}, resources},
      {{}, std::nullopt},  // no plain "wintun.dll" handed to the loader
  };
  // The lookup is driven only by each case's set, so no file system is touched.
  for (const Case& c : cases) {
    auto path = library_path(dir, [&](const fs::path& p) { return c.present.count(p) > 0; });
    if (c.expected) {
      ASSERT_TRUE(path) << path.error().text();
      EXPECT_EQ(*path, *c.expected);
      EXPECT_TRUE(path->has_parent_path()) << "always a full path";
    } else {
      EXPECT_FALSE(path);
    }
  }
  // An unknown executable folder fails even when every file is said to exist.
  EXPECT_FALSE(library_path(std::nullopt, [](const fs::path&) { return true; }));
}

TEST(WintunSetup, BuildsTheConnectionsConfiguration) {
  Harness h;
  // hooks() is called twice only to borrow exe_dir and exists; create is never reached here.
  auto config = build_config({10, 64, 0, 2}, 1404, h.hooks().exe_dir, h.hooks().exists);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->name, "Quorvel");
  EXPECT_EQ(config->address, (std::array<std::uint8_t, 4>{10, 64, 0, 2}));
  EXPECT_EQ(config->netmask, (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
  EXPECT_EQ(config->mtu, 1404);
  EXPECT_EQ(fs::path(config->driver_path), fs::path("C:/Program Files/Quorvel") / "wintun.dll");
}

TEST(WintunSetup, FirstAttemptThatSucceedsRunsNothingAndDoesNotPause) {
  Harness h;
  log::ScopedCapture logs;
  // failures is 0, so the first attempt succeeds and nothing else should happen.
  auto device = open_with_stale_cleanup({10, 64, 0, 2}, 1420, h.hooks());
  ASSERT_TRUE(device);
  EXPECT_EQ(h.attempts.size(), 1u);
  EXPECT_TRUE(h.runner.calls().empty());
  EXPECT_TRUE(h.sleeps.empty());
  // The log line is matched as level, target, message and the assigned_ip field rendered from the
  // address.
  EXPECT_TRUE(logs.contains("INFO quorvel_client_lib::tunnel::platform: TUN device created assigned_ip=10.64.0.2"));
}

TEST(WintunSetup, FailedFirstAttemptCleansUpOwnAdaptersPausesAndRetriesOnce) {
  Harness h;
  h.failures = 1;
  log::ScopedCapture logs;
  auto device = open_with_stale_cleanup({10, 64, 0, 2}, 1420, h.hooks());
  ASSERT_TRUE(device);
  EXPECT_EQ(h.attempts.size(), 2u);
  // Exactly one pause, of 500 ms, comes between the two attempts.
  EXPECT_EQ(h.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)}));
  const auto calls = h.runner.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& argv : calls) {
    ASSERT_EQ(argv.size(), 4u);
    EXPECT_EQ((std::vector<std::string>(argv.begin(), argv.begin() + 3)),
              (std::vector<std::string>{"powershell", "-NoProfile", "-Command"}));
  }
  EXPECT_EQ(calls[0][3],
            "Get-NetAdapter -Name 'Quorvel' -ErrorAction SilentlyContinue | Remove-NetAdapter -Confirm:$false "
            "-ErrorAction SilentlyContinue");
  // Only adapters that carry our name are removed, never every Wintun adapter.
  EXPECT_NE(calls[1][3].find("$_.Name -match '^Quorvel"), std::string::npos) << calls[1][3];
  // Both conditions must be joined, so the name filter narrows the description match rather than
  // widening it.
  EXPECT_NE(calls[1][3].find("-and"), std::string::npos) << calls[1][3];
  EXPECT_TRUE(logs.contains("WARN quorvel_client_lib::tunnel::platform: First TUN creation attempt failed, "
                            "cleaning up stale adapters error=\"Wintun adapter busy\""));
  EXPECT_TRUE(logs.contains("Stale Wintun adapter cleanup completed"));
  EXPECT_TRUE(logs.contains("TUN device created (after stale adapter cleanup) assigned_ip=10.64.0.2"));
}

TEST(WintunSetup, CleanupThatCannotStartStillPausesAndRetries) {
  Harness h;
  h.failures = 1;
  // Every command starting with powershell fails to start. Both clean-up commands then log a
  // warning, and the pause and retry still happen.
  h.runner.fail_to_start({"powershell"}, "powershell not found");
  log::ScopedCapture logs;
  auto device = open_with_stale_cleanup({10, 64, 0, 2}, 1420, h.hooks());
  EXPECT_TRUE(device);
  EXPECT_EQ(h.runner.calls().size(), 2u) << "both commands are tried";
  EXPECT_EQ(h.sleeps.size(), 1u);
  EXPECT_EQ(h.attempts.size(), 2u);
  std::size_t warnings = 0;
  for (const auto& l : logs.lines()) warnings += l.find("Failed to run Wintun cleanup command") != std::string::npos;
  EXPECT_EQ(warnings, 2u);
}

// A clean-up command's stderr is logged unless it carries the nothing-to-remove text, and empty
// stderr is never logged. The reply given for powershell answers both commands, so a logged case
// yields two records.
TEST(WintunSetup, CleanupOutputLoggingSkipsNothingToRemove) {
  struct Case {
    std::string stderr_text;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"Get-NetAdapter : No MSFT_NetAdapter objects found with property 'Name' equal to 'Quorvel'.", false},
      {"Remove-NetAdapter : Access is denied.", true},
      {"", false},
  };
  for (const Case& c : cases) {
    Harness h;
    h.failures = 1;
    h.runner.reply({"powershell"}, {.exit_code = 1, .stdout_text = "", .stderr_text = c.stderr_text});
    log::ScopedCapture logs;
    (void)open_with_stale_cleanup({10, 64, 0, 2}, 1420, h.hooks());
    std::size_t n = 0;
    for (const auto& l : logs.lines()) n += l.find("Wintun cleanup stderr") != std::string::npos;
    EXPECT_EQ(n, c.logged ? 2u : 0u) << c.stderr_text;
  }
}

// Both attempts fail, so the result carries the second error inside the advice text.
TEST(WintunSetup, SecondFailureIsOneErrorWithTheAdviceText) {
  Harness h;
  h.failures = 2;
  auto device = open_with_stale_cleanup({10, 64, 0, 2}, 1420, h.hooks());
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().text(),
            "Failed to create TUN device after cleanup: Wintun adapter busy. Try running the app as Administrator, "
            "or check if another VPN is using the Wintun driver.");
  // There is a single retry, so two failures end the call.
  EXPECT_EQ(h.attempts.size(), 2u) << "no third attempt";
}

// With no driver file both attempts fail before create. The clean-up and pause still run, and the
// final error carries library_path's text naming wintun.dll.
TEST(WintunSetup, MissingDriverLibraryFailsWithoutCallingTheFacility) {
  Harness h;
  h.files.clear();
  auto device = open_with_stale_cleanup({10, 64, 0, 2}, 1420, h.hooks());
  ASSERT_FALSE(device);
  EXPECT_TRUE(h.attempts.empty());
  EXPECT_NE(device.error().text().find("wintun.dll"), std::string::npos) << device.error().text();
}

// Each case traces one branch. ASCII passes through and a valid two-byte sequence is copied. A
// stray 0xFF gets one replacement, and a three-byte lead cut short after two bytes gets one for
// both. 0xC0 is no lead byte, so C0 and AF each get one. ED A0 80 decodes to D800, a surrogate,
// and its three bytes get one.
TEST(DecodeOutputLossy, ReplacesInvalidSequences) {
  EXPECT_EQ(decode_output_lossy("plain"), "plain");
  EXPECT_EQ(decode_output_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(decode_output_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(decode_output_lossy("\xE2\x82"), "\xEF\xBF\xBD");     // cut short
  EXPECT_EQ(decode_output_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
  EXPECT_EQ(decode_output_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD");  // surrogate
}

}  // namespace
}  // namespace quorvel::platform::wintun
