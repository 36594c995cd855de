#include "platform/windows/command_runner_windows.h"

#include <gtest/gtest.h>

#include <set>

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

}  // namespace
}  // namespace quorvel::platform::windows
