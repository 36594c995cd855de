// Stand-ins for an OS command that misbehaves, for the tests of every
// command runner (the program's, the crash guardian's, the network
// broker's): shell scripts named after the command they stand for, so each
// finds that command's row of command_limits.h. Each notes its own pid and
// its child's in "<script>.pids", so a test can tell that the whole process
// group went.
//
//   for (const auto& m : testing::kMisbehaviours) {
//     auto tool = testing::write_stand_in(folder / "gsettings", m);
//     auto out = runner->run({tool, "get", "x"});
//     EXPECT_EQ(out.error().text(), testing::expected_words({"gsettings"}, m, row));
//     EXPECT_TRUE(testing::all_gone(tool));
//   }
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/command_limits.h"

namespace quorvel::testing {

struct Misbehaviour {
  const char* what;
  const char* body;  // the script after its first line; "$0.pids" its record
  bool past_output;  // stopped for its output, else for its time
};

inline constexpr Misbehaviour kMisbehaviours[] = {
    {"never ends", "echo $$ >> \"$0.pids\"\nsleep 1000 &\necho $! >> \"$0.pids\"\nwait\n", false},
    {"closes its output and goes on",
     "echo $$ >> \"$0.pids\"\nexec >&- 2>&- </dev/null\nsleep 1000 &\necho $! >> \"$0.pids\"\nwait\n", false},
    {"prints 200 MB", "echo $$ >> \"$0.pids\"\nexec head -c 200000000 /dev/zero\n", true},
};

// Writes the stand-in at `path` (0755); its path as a string.
inline std::string write_stand_in(const std::filesystem::path& path, const Misbehaviour& m) {
  std::filesystem::remove(path.string() + ".pids");
  std::ofstream(path) << "#!/bin/sh\n" << m.body;
  ::chmod(path.c_str(), 0755);
  return path.string();
}

// The answer a runner owes the stand-in.
inline std::string expected_words(const std::vector<std::string>& argv, const Misbehaviour& m,
                                  const platform::CommandLimit& row) {
  return m.past_output ? platform::command_output_text(argv, row) : platform::command_limit_text(argv, row);
}

inline bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  // A zombie has ended; only its parent's wait is left.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// True once every process the stand-in at `tool` noted has ended (SIGKILL
// of a group is delivered, not awaited: the bound is generous).
inline bool all_gone(const std::string& tool, std::chrono::seconds bound = std::chrono::seconds(10)) {
  std::vector<pid_t> pids;
  std::ifstream in(tool + ".pids");
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  if (pids.empty()) return false;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (pid_t pid : pids) {
    while (alive(pid)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return true;
}

}  // namespace quorvel::testing
