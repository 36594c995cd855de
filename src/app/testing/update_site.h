// Test support: the update-site stand-in (tools/update_site/update_site.py)
// as a child process on a free loopback port, serving the folder `root`
// (check.json, downloads/...; see the script for its modes).
//
//   UpdateSite site(root);
//   settings.update_site = site.base();     // "http://127.0.0.1:<port>"
//
// Header-only, for test executables.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

// The process environment, passed to the child unchanged.
extern char** environ;

namespace quorvel::app::testing {

// Runs the update-site script as a child for a test's lifetime; port() is 0 when it did not start
// or did not announce a port.
class UpdateSite {
 public:
  // Spawns python3 with the script and --root; the child's stdout goes into a pipe and its stderr
  // to /dev/null. The constructor then reads one line: "listening <port>" sets the port, and
  // anything else or a failed spawn leaves it 0.
  explicit UpdateSite(const std::filesystem::path& root) {
    const std::filesystem::path script =
        std::filesystem::path(__FILE__).parent_path() / "../../../tools/update_site/update_site.py";
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The child does not keep the read end; only the parent reads it.
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string script_text = script.string(), root_text = root.string();
    std::vector<char*> argv{const_cast<char*>("python3"), script_text.data(), const_cast<char*>("--root"),
                            root_text.data(), nullptr};
    if (::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    // The port digits begin after the ten-character prefix "listening ".
    if (line.starts_with("listening ")) port_ = std::stoi(line.substr(10));
  }
  ~UpdateSite() {
    // Only a spawned child is killed and then reaped, so it does not linger after the test.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  UpdateSite(const UpdateSite&) = delete;
  UpdateSite& operator=(const UpdateSite&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace quorvel::app::testing
