#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/command_limits.h"
#include "platform/command_runner.h"
#include "platform/fake_command_runner.h"
#include "platform/testing/misbehaving_commands.h"
#include "platform/testing/test_folders.h"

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

// A listening socket opened the way libraries open theirs (no
// close-on-exec), as the proxy's is.
class InheritableListener {
 public:
  InheritableListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 1) != 0)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~InheritableListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

TEST(PosixCommandRunnerTest, ACommandHoldsNoneOfTheProgramsDescriptors) {
  // A command that outlived the program would otherwise keep its port.
  InheritableListener listener;
  ASSERT_GE(listener.fd(), 3);
  auto runner = make_command_runner();
  auto out = runner->run({"sh", "-c", "ls /proc/$$/fd"});
  ASSERT_TRUE(out) << out.error().text();
  std::vector<std::string> open;
  std::istringstream listing(out->stdout_text);
  for (std::string fd; listing >> fd;) open.push_back(fd);
  EXPECT_EQ(open, (std::vector<std::string>{"0", "1", "2"})) << out->stdout_text;
}

TEST(PosixCommandRunnerTest, MissingProgramIsAStartError) {
  auto runner = make_command_runner();
  auto out = runner->run({"quorvel-no-such-program"});
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().display().find("quorvel-no-such-program"), std::string::npos);
}

TEST(CommandLimitsTest, EachCommandFindsItsRowThroughWrappersAndFolders) {
  struct Case {
    std::vector<std::string> argv;
    std::string_view row;
  };
  const Case cases[] = {
      {{"gsettings", "set", "org.gnome.system.proxy", "mode", "'none'"}, "gsettings"},
      {{"setpriv", "--reuid=1000", "--regid=1000", "--init-groups", "--", "env", "HOME=/home/u",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "gsettings", "list-recursively", "x"},
       "gsettings"},
      {{"env", "GSETTINGS_BACKEND=memory", "gsettings", "list-recursively", "x"}, "gsettings"},
      {{"/usr/sbin/nft", "list", "table", "inet", "ip"}, "nft"},
      {{"ip", "-4", "route", "get", "192.0.2.1"}, "ip"},
      {{"setpriv", "--reuid=1000", "--", "env", "HOME=/h", "certutil", "-L"}, "certutil"},
      {{"C:\\Windows\\System32\\REG.EXE", "add", "HKCU\\x"}, "reg"},
      {{"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", "-Command", "x"}, "powershell"},
      {{"mkdir", "-p", "/tmp/x"}, ""},
      {{"sh", "-c", "ip link"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_limit(c.argv).command, c.row) << c.argv[0];
  }
}

// A stand-in named after each command of the table that never answers,
// and one that ends at once but leaves a child holding its output: every
// one is stopped at its row's limit (here scaled down), with its whole
// process group, and the caller gets the words.
TEST(PosixCommandRunnerTest, EveryCommandOfTheTableIsStoppedAtItsLimit) {
  testing::TempFolders scratch;
  std::vector<CommandLimit> scaled(std::begin(kCommandLimits), std::end(kCommandLimits));
  for (auto& row : scaled) row.limit = std::chrono::milliseconds(150);
  auto runner = make_command_runner(scaled);
  auto stand_in = [&](const std::string& name) {
    const auto path = scratch.root() / name;
    std::ofstream(path) << "#!/bin/sh\necho $$ > \"" << path.string() << ".pid\"\nsleep 1000 &\nwait\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  };
  for (const auto& row : scaled) {
    const std::string name = row.command.empty() ? "quorvel-other-command" : std::string(row.command);
    const std::string path = stand_in(name);
    const auto began = std::chrono::steady_clock::now();
    auto out = runner->run({path, "set", "x"});
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(out) << name;
    EXPECT_EQ(out.error().text(), name + " did not answer within 150 ms and was stopped");
    EXPECT_LT(took, std::chrono::seconds(3)) << name;
    pid_t pid = 0;
    std::ifstream(path + ".pid") >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_NE(::kill(pid, 0), 0) << name << ": the stand-in outlived its limit";
  }
  // Ends at once, its child keeps the output open.
  const auto began = std::chrono::steady_clock::now();
  auto out = runner->run({"sh", "-c", "sleep 1000 & echo started"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "sh did not answer within 150 ms and was stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
}

// The peak of this process's resident memory since `reset_peak_memory`, in
// bytes (the kernel's VmHWM, which writing 5 to clear_refs sets back to
// what is resident now).
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }
std::size_t memory_figure(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field))) * 1024;
  }
  return 0;
}

// Every misbehaviour of a tool, met by the program's runner: each is
// answered in words within its row (time scaled down here, the output limit
// as the table has it), its whole process group ends with it, and a tool
// that prints 200 MB leaves this process's memory within its row.
TEST(PosixCommandRunnerTest, EveryMisbehaviourIsAnsweredInWordsWithinItsRow) {
  testing::TempFolders scratch;
  std::vector<CommandLimit> scaled(std::begin(kCommandLimits), std::end(kCommandLimits));
  for (auto& row : scaled) row.limit = std::chrono::milliseconds(300);
  auto runner = make_command_runner(scaled);
  const std::size_t budget = 32 * 1024 * 1024;
  for (const auto& m : testing::kMisbehaviours) {
    const std::string tool = testing::write_stand_in(scratch.root() / "gsettings", m);
    const std::vector<std::string> argv{tool, "list-recursively", "org.gnome.system.proxy"};
    const CommandLimit& row = command_limit(argv, scaled);
    const std::size_t before = memory_figure("VmRSS:");
    reset_peak_memory();
    const auto began = std::chrono::steady_clock::now();
    auto out = runner->run(argv);
    const auto took = std::chrono::steady_clock::now() - began;
    const std::size_t peak = memory_figure("VmHWM:");
    ASSERT_FALSE(out) << m.what;
    EXPECT_EQ(out.error().text(), testing::expected_words(argv, m, row)) << m.what;
    EXPECT_LT(took, row.limit + std::chrono::seconds(10)) << m.what;
    EXPECT_TRUE(testing::all_gone(tool)) << m.what << ": its group outlived the answer";
    EXPECT_LT(peak, before + row.output + budget) << m.what;
    std::cout << "figure: " << m.what << ": answered in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms; peak resident "
              << peak / (1024 * 1024) << " MiB, " << before / (1024 * 1024) << " MiB before (row keeps "
              << row.output / (1024 * 1024) << " MiB)" << std::endl;
  }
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
