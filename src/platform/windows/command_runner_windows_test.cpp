#include "platform/windows/command_runner_windows.h"

#include <gtest/gtest.h>

#include <set>

namespace quorvel::platform::windows {
namespace {

using Path = std::filesystem::path;

TEST(WindowsCommandRunner, ProgramsComeFromTheSystemFoldersThenPathNeverTheCurrentFolder) {
  const Path system = "C:/Windows/System32";
  const std::vector<Path> path = {"C:/Tools", "C:/Other"};
  struct Case {
    std::string name;
    std::set<std::string> present;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"netsh", {"C:/Windows/System32/netsh.exe", "C:/Tools/netsh.exe"}, "C:/Windows/System32/netsh.exe"},
      {"powershell", {"C:/Windows/System32/WindowsPowerShell/v1.0/powershell.exe"},
       "C:/Windows/System32/WindowsPowerShell/v1.0/powershell.exe"},
      {"tool", {"C:/Other/tool.exe"}, "C:/Other/tool.exe"},
      {"route.exe", {"C:/Windows/System32/route.exe"}, "C:/Windows/System32/route.exe"},
      {"C:/Program Files/Quorvel/helper.exe", {}, "C:/Program Files/Quorvel/helper.exe"},
      {"missing", {"missing.exe", "./missing.exe"}, std::nullopt},
      {"", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto exists = [&](const Path& p) { return c.present.count(p.generic_string()) > 0; };
    auto got = resolve_program(c.name, system, path, exists);
    if (c.found) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->generic_string(), *c.found) << c.name;
    } else {
      EXPECT_FALSE(got) << c.name << " -> " << got->generic_string();
    }
  }
}

TEST(WindowsCommandRunner, PathKeepsOnlyAbsoluteFolders) {
  auto dirs = split_path_variable(R"(C:\Windows;;.;bin;"C:\Program Files\Tool";\\server\share;D:relative;E:/x)");
  std::vector<std::string> got;
  for (const auto& d : dirs) got.push_back(d.string());
  EXPECT_EQ(got, (std::vector<std::string>{R"(C:\Windows)", R"(C:\Program Files\Tool)", R"(\\server\share)", "E:/x"}));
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
