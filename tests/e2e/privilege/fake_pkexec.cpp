// A stand-in for pkexec that does what the real one does once the user
// agreed: it becomes root entirely, clears the environment to pkexec's small
// safe set, adds PKEXEC_UID (the caller's uid), goes to root's home and runs
// the program, named by its absolute path, with the remaining arguments. Installed setuid root by
// the test in a folder only the test user can reach. A file "refuse" beside
// it makes it answer as a dismissed prompt does (status 126); every call is
// counted in "calls" beside it.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  const uid_t caller = ::getuid();
  std::error_code ec;
  const auto here = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  std::ofstream(here / "calls", std::ios::app) << caller << "\n";
  if (argc < 2 || argv[1][0] != '/') {
    std::fprintf(stderr, "pkexec stand-in: needs an absolute program path\n");
    return 127;
  }
  if (std::filesystem::exists(here / "refuse")) return 126;
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "USER=root", "LOGNAME=root",
                                  "SHELL=/bin/sh", "PKEXEC_UID=" + std::to_string(caller)};
  for (const char* kept : {"LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "TERM", "COLORTERM"}) {
    if (const char* value = std::getenv(kept)) env.push_back(std::string(kept) + "=" + value);
  }
  if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) {
    std::perror("pkexec stand-in: becoming root");
    return 127;
  }
  // Like pkexec, start in the target user's home.
  if (::chdir("/root") != 0) (void)::chdir("/");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  ::execve(argv[1], argv + 1, envp.data());
  std::perror("pkexec stand-in: exec");
  return 127;
}
