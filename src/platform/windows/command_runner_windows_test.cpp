#include "platform/windows/command_runner_windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::platform::windows {
namespace {

using Path = std::filesystem::path;

TEST(WindowsCommandRunner, ProgramsComeFromTheSystemFoldersOnly) {
  const Path system = "C:/Windows/System32";
  struct Case {
    std::string name;
    std::set<std::string> present;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"netsh", {"C:/Windows/System32/netsh.exe", "C:/Tools/netsh.exe"}, "C:/Windows/System32/netsh.exe"},
      {"powershell", {"C:/Windows/System32/WindowsPowerShell/v1.0/powershell.exe"},
       "C:/Windows/System32/WindowsPowerShell/v1.0/powershell.exe"},
      {"tool", {"C:/Tools/tool.exe", "tool.exe"}, std::nullopt},
      {"route.exe", {"C:/Windows/System32/route.exe"}, "C:/Windows/System32/route.exe"},
      {"C:/Program Files/Quorvel/helper.exe", {}, "C:/Program Files/Quorvel/helper.exe"},
      {"missing", {"missing.exe", "./missing.exe"}, std::nullopt},
      {"", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto exists = [&](const Path& p) { return c.present.count(p.generic_string()) > 0; };
    auto got = resolve_program(c.name, system, exists);
    if (c.found) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->generic_string(), *c.found) << c.name;
    } else {
      EXPECT_FALSE(got) << c.name << " -> " << got->generic_string();
    }
  }
  EXPECT_FALSE(resolve_program("netsh", "", [](const Path&) { return true; }));
}

TEST(WindowsCommandRunner, StartedArgumentsRunNoProfileAndOnlySystemPrograms) {
  const Path system = R"(C:\Windows\System32)";
  using Argv = std::vector<std::string>;
  struct Case {
    Argv argv;
    std::optional<Argv> started;
  };
  const Case cases[] = {
      {{"powershell", "-Command", "Get-NetAdapter"}, Argv{"powershell", "-NoProfile", "-NonInteractive", "-Command", "Get-NetAdapter"}},
      {{"powershell", "-NoProfile", "-Command", "x"}, Argv{"powershell", "-NoProfile", "-NonInteractive", "-Command", "x"}},
      {{R"(C:\x\PowerShell.EXE)", "-command", "x"}, Argv{R"(C:\x\PowerShell.EXE)", "-NoProfile", "-NonInteractive", "-command", "x"}},
      {{"cmd", "/C", R"(netsh interface ipv4 show addresses | findstr /C:"10.66.0.2")"},
       Argv{"cmd", "/C",
            R"(C:\Windows\System32\netsh.exe interface ipv4 show addresses | C:\Windows\System32\findstr.exe /C:"10.66.0.2")"}},
      // A pipe inside quotes is text, not a new command.
      {{"cmd", "/c", R"(route add 1.2.3.4 mask 255.255.255.255 "a|b")"},
       Argv{"cmd", "/c", R"(C:\Windows\System32\route.exe add 1.2.3.4 mask 255.255.255.255 "a|b")"}},
      {{"cmd", "/C", R"(C:\Windows\System32\netsh.exe x)"}, Argv{"cmd", "/C", R"(C:\Windows\System32\netsh.exe x)"}},
      {{"reg", "add", "HKCU\\x"}, Argv{"reg", "add", "HKCU\\x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(hardened_arguments(c.argv, system), c.started) << c.argv.back();
  // A system folder that cmd would split or expand cannot be named unquoted.
  EXPECT_EQ(hardened_arguments({"cmd", "/C", "route print"}, R"(C:\My Windows\System32)"), std::nullopt);
  EXPECT_EQ(hardened_arguments({"cmd", "/C", "route print"}, R"(C:\%X%\System32)"), std::nullopt);
}

TEST(WindowsCommandRunner, NamesSafeInsideCmdQuotes) {
  for (const char* name : {"Quorvel", "Quorvel 2", "wg-tunnel_1.0"}) EXPECT_TRUE(safe_in_cmd_quotes(name)) << name;
  for (const char* name : {"", "a\"b", "x&calc", "a|b", "%PATH%", "a^b", "a\nb", "a\\b"})
    EXPECT_FALSE(safe_in_cmd_quotes(name)) << name;
  EXPECT_FALSE(safe_in_cmd_quotes(std::string(256, 'a')));
}

TEST(WindowsCommandRunner, CommandLines) {
  struct Case {
    std::string program;
    std::vector<std::string> argv;
    std::string line;
  };
  const Case cases[] = {
      // Arguments are quoted for the C runtime's parser.
      {R"(C:\Windows\System32\netsh.exe)",
       {"netsh", "interface", "ipv4", "set", "dnsservers", "name=Quorvel", "source=static", "address=1.1.1.1"},
       R"(C:\Windows\System32\netsh.exe interface ipv4 set dnsservers name=Quorvel source=static address=1.1.1.1)"},
      {R"(C:\Program Files\x\tool.exe)", {"tool", "a b", "say \"hi\"", ""},
       R"("C:\Program Files\x\tool.exe" "a b" "say \"hi\"" "")"},
      // cmd reads its command text itself: no escapes added, the pipe and the
      // quoted search text keep their meaning.
      {R"(C:\Windows\System32\cmd.exe)",
       {"cmd", "/C", R"(netsh interface ipv4 show addresses | findstr /C:"10.66.0.2")"},
       R"(C:\Windows\System32\cmd.exe /C netsh interface ipv4 show addresses | findstr /C:"10.66.0.2")"},
      {R"(C:\Windows\System32\CMD.EXE)", {"cmd", "/c", "route print"}, R"(C:\Windows\System32\CMD.EXE /C route print)"},
      // Anything else given to cmd is quoted as usual.
      {R"(C:\Windows\System32\cmd.exe)", {"cmd", "/K", "a b"}, R"(C:\Windows\System32\cmd.exe /K "a b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_command_line(c.program, c.argv), c.line);
}


// A started command on a virtual clock, moved on only by the waits: what
// each stream holds from when, when the streams' write ends close and when
// the command ends (never, when not given). Ending the job ends both.
class ScriptedCommand : public StartedCommand {
 public:
  using ms = std::chrono::milliseconds;
  struct Chunk {
    ms at;
    int stream;
    std::string bytes;
  };
  std::vector<Chunk> chunks;
  std::optional<ms> streams_end;
  std::optional<ms> command_end;
  bool floods = false;  // stream 0 always holds 64 KiB more
  int exit = 0;

  ms clock{0};
  int ended_jobs = 0;
  std::size_t read_bytes = 0;

  std::optional<std::size_t> waiting(int stream) override {
    const std::size_t held = floods && stream == 0 ? 65536 : pending(stream).size();
    if (held == 0 && streams_end && clock >= *streams_end) return std::nullopt;
    return held;
  }
  std::string read(int stream, std::size_t bytes) override {
    if (floods && stream == 0) {
      read_bytes += bytes;
      return std::string(bytes, 'x');
    }
    std::string out = pending(stream).substr(0, bytes);
    taken_[stream] += out.size();
    read_bytes += out.size();
    return out;
  }
  bool wait_for_end(ms wait) override {
    if (ended()) return true;
    clock += command_end ? std::min(wait, *command_end - clock) : wait;
    return ended();
  }
  void pause(ms wait) override { clock += wait; }
  void end_all() override {
    ++ended_jobs;
    command_end = streams_end = clock;
    floods = false;
  }
  int exit_code() override { return exit; }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::time_point(clock); }

 private:
  bool ended() const { return command_end && clock >= *command_end; }
  std::string pending(int stream) const {
    std::string all;
    for (const auto& c : chunks) {
      if (c.stream == stream && c.at <= clock) all += c.bytes;
    }
    return all.substr(taken_[stream]);
  }
  std::size_t taken_[2] = {0, 0};
};

// The wait by the rule of every runner, on the rows of the one table: a
// command that answers is read whole; one that never ends, one that closes
// its output and goes on, and one that ended while a child holds its
// output are each stopped (the job ended) at the end of their row and
// answered in words; one that prints past its row is stopped there.
TEST(WindowsCommandRunner, EveryStartedCommandIsAnsweredWithinItsRow) {
  using ms = std::chrono::milliseconds;
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    ScriptedCommand command;
    std::string error;  // empty: answered with its output
  };
  auto script = [](std::vector<ScriptedCommand::Chunk> chunks, std::optional<ms> streams_end,
                   std::optional<ms> command_end, bool floods = false) {
    ScriptedCommand c;
    c.chunks = std::move(chunks);
    c.streams_end = streams_end;
    c.command_end = command_end;
    c.floods = floods;
    c.exit = 3;
    return c;
  };
  Case cases[] = {
      {"answers", {"netsh", "show"}, script({{ms(0), 0, "out"}, {ms(40), 1, "err"}, {ms(90), 0, "put"}}, ms(120), ms(130)),
       ""},
      {"never ends", {"netsh", "show"}, script({{ms(0), 0, "out"}}, std::nullopt, std::nullopt),
       "netsh did not answer within 15 s and was stopped"},
      {"closes its output and goes on", {"powershell", "-Command", "x"}, script({{ms(0), 0, "out"}}, ms(5), std::nullopt),
       "powershell did not answer within 30 s and was stopped"},
      {"ends, a child holds its output", {"cmd", "/C", "x"}, script({}, std::nullopt, ms(5)),
       "cmd did not answer within 15 s and was stopped"},
      {"prints past its row", {"reg", "query", "x"}, script({}, std::nullopt, std::nullopt, true),
       "reg printed more than 1 MiB and was stopped"},
  };
  for (auto& c : cases) {
    const CommandLimit& row = command_limit(c.argv);
    auto got = await_command(c.command, c.argv, row);
    EXPECT_LE(c.command.clock, row.limit + ms(10)) << c.what;
    EXPECT_LE(c.command.read_bytes, row.output) << c.what;
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().text();
      EXPECT_EQ(got->stdout_text, "output") << c.what;
      EXPECT_EQ(got->stderr_text, "err") << c.what;
      EXPECT_EQ(got->exit_code, 3) << c.what;
      EXPECT_EQ(c.command.ended_jobs, 0) << c.what << ": a command that answered keeps what it started";
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().text(), c.error) << c.what;
      EXPECT_EQ(c.command.ended_jobs, 1) << c.what;
    }
  }
}

}  // namespace
}  // namespace quorvel::platform::windows
