#include "platform/guardian_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/command_limits.h"
#include "platform/linux/system_proxy_linux.h"
#include "platform/testing/misbehaving_commands.h"

extern char** environ;

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

fs::path fresh_path(const char* tag) {
  auto p = fs::temp_directory_path() / (std::string("qv-guardian-") + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(p);
  return p;
}

bool appears_within(const fs::path& p, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fs::exists(p);
}

// Starts a guardian with `undo` from a child process that then ends
// without dismissing it, as a killed program would, and waits for that
// child: the guardian is then on its own.
void start_guardian_and_die(std::vector<std::vector<std::string>> undo) {
  pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    auto guardian = start_guardian_process(std::move(undo));
    ::_exit(guardian ? 0 : 1);  // gone without dismissing
  }
  int status = 0;
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(GuardianProcess, ADismissedGuardianUndoesNothing) {
  auto marker = fresh_path("dismissed");
  auto guardian = start_guardian_process({{"touch", marker.string()}});
  ASSERT_TRUE(guardian) << guardian.error().text();
  EXPECT_GT((*guardian)->pid(), 0);
  ASSERT_TRUE((*guardian)->dismiss());
  // dismiss waited for the guardian's end; nothing ran.
  EXPECT_EQ(::kill((*guardian)->pid(), 0), -1);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(GuardianProcess, AnOwnerThatDiesWithoutAWordIsUndoneInOrder) {
  auto first = fresh_path("first");
  auto second = fresh_path("second");
  ASSERT_NO_FATAL_FAILURE(start_guardian_and_die(
      {{"touch", first.string()},
       {"sh", "-c", "test -e \"$0\" && touch \"$1\"", first.string(), second.string()}}));
  EXPECT_TRUE(appears_within(second, std::chrono::seconds(5)));
  fs::remove(first);
  fs::remove(second);
}

TEST(GuardianProcess, NeitherTheGuardianNorItsCommandsHoldTheProgramsDescriptors) {
  // The guardian outlives the program by design: holding the proxy's
  // listening socket, it would keep the port from the next start.
  // Inheritable, as a library's are, and above the guardian's own pipes.
  const int opened = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(opened, 0);
  const int listener = ::fcntl(opened, F_DUPFD, 10);
  ::close(opened);
  ASSERT_GE(listener, 10);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  struct stat identity{};
  ASSERT_EQ(::fstat(listener, &identity), 0);
  auto report = fresh_path("descriptors");
  // The undo command looks for the socket itself among its own descriptors
  // and its parent's (the guardian's), by what each links to: a number alone
  // would also match a descriptor the shell opens for its own redirections.
  const std::string socket = "socket:[" + std::to_string(identity.st_ino) + "]";
  ASSERT_NO_FATAL_FAILURE(start_guardian_and_die(
      {{"sh", "-c",
        "holds() { for f in /proc/$1/fd/*; do [ \"$(readlink \"$f\")\" = \"$2\" ] && return 0; done; return 1; }; "
        "{ holds $PPID \"$1\" && echo guardian; holds $$ \"$1\" && echo command; true; } >\"$0.part\"; "
        "mv \"$0.part\" \"$0\"",
        report.string(), socket}}));
  ::close(listener);
  ASSERT_TRUE(appears_within(report, std::chrono::seconds(5)));
  std::ifstream in(report);
  std::stringstream held;
  held << in.rdbuf();
  EXPECT_EQ(held.str(), "") << "the listening socket stayed open in: " << held.str();
  fs::remove(report);
}

// The guardian's own runner meets every misbehaviour of a tool: each is
// stopped at its row (a stand-in named gsettings: 5 s, 1 MiB) with its
// whole process group, the guardian says why in words, and goes on to the
// next undo command. The three guardians run side by side.
TEST(GuardianProcess, EachMisbehavingUndoCommandIsStoppedAtItsRowAndTheNextOneRuns) {
  const auto folder = fresh_path("misbehaving");
  struct Trial {
    const testing::Misbehaviour* m;
    std::string tool;
    fs::path next, said;
  };
  std::vector<Trial> trials;
  const auto began = std::chrono::steady_clock::now();
  for (const auto& m : testing::kMisbehaviours) {
    const auto dir = folder / std::to_string(trials.size());
    fs::create_directories(dir);
    Trial t{&m, testing::write_stand_in(dir / "gsettings", m), dir / "next", dir / "guardian.err"};
    // The guardian's error output is the program's: here a file.
    pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
      const int said = ::open(t.said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(said, STDERR_FILENO);
      auto guardian = start_guardian_process({{t.tool, "reset", "org.gnome.system.proxy", "mode"},
                                              {"touch", t.next.string()}});
      ::_exit(guardian ? 0 : 1);  // gone without dismissing
    }
    int status = 0;
    ASSERT_EQ(::waitpid(owner, &status, 0), owner);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    trials.push_back(std::move(t));
  }
  const CommandLimit& row = command_limit({"gsettings"});
  for (const auto& t : trials) {
    EXPECT_TRUE(appears_within(t.next, row.limit + std::chrono::seconds(20))) << t.m->what;
    EXPECT_TRUE(testing::all_gone(t.tool)) << t.m->what << ": its group outlived its limit";
    std::ifstream in(t.said);
    std::stringstream said;
    said << in.rdbuf();
    EXPECT_NE(said.str().find("quorvel crash guardian: " + testing::expected_words({"gsettings"}, *t.m, row)),
              std::string::npos)
        << t.m->what << ": " << said.str();
  }
  std::cout << "figure: three misbehaving undo commands answered within "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
            << " ms of their owners' end (row " << row.limit.count() << " ms)" << std::endl;
  fs::remove_all(folder);
}

// A private GNOME settings profile (its own HOME, dconf database and
// session bus), never the host user's: the guardian's gsettings writes go
// to it through `env`, as the recorded undo commands carry their settings
// environment.
class PrivateSettingsProfile {
 public:
  PrivateSettingsProfile() : home_(fresh_path("profile")) {
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all);
    std::ofstream(home_ / "dconf-profile") << "user-db:user\n";
  }
  ~PrivateSettingsProfile() {
    stop_bus();
    fs::remove_all(home_);
  }
  static bool available() {
    return fs::exists("/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml") &&
           fs::exists("/usr/lib/x86_64-linux-gnu/gio/modules/libdconfsettings.so") &&
           std::system("command -v gsettings >/dev/null && command -v dbus-daemon >/dev/null") == 0;
  }
  // The bus starts the settings service, which writes the database of the
  // environment it inherits: the profile's, never this process's own.
  bool start_bus() {
    const std::string address = "--address=unix:path=" + bus_socket().string();
    std::vector<std::string> argv{"dbus-daemon", "--session", "--nofork", "--nopidfile", address};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env = settings_environment();
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool replaced = name == "DBUS_SESSION_BUS_ADDRESS";
      for (const auto& own : settings_environment()) replaced = replaced || own.starts_with(name + "=");
      if (!replaced) env.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawnp(&bus_, "dbus-daemon", nullptr, nullptr, args.data(), envp.data()) != 0) return false;
    return appears_within(bus_socket(), std::chrono::seconds(5));
  }
  // The session ends: its bus goes, the database file stays.
  void stop_bus() {
    if (bus_ <= 0) return;
    ::kill(bus_, SIGTERM);
    while (::waitpid(bus_, nullptr, 0) < 0 && errno == EINTR) {
    }
    bus_ = 0;
    fs::remove(bus_socket());
  }
  std::vector<std::string> settings_environment() const {
    return {"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
            "XDG_RUNTIME_DIR=" + (home_ / "run").string(), "DCONF_PROFILE=" + (home_ / "dconf-profile").string(),
            "GSETTINGS_BACKEND=dconf"};
  }
  std::vector<std::string> gsettings(std::vector<std::string> args) const {
    std::vector<std::string> argv{"env"};
    for (auto& e : settings_environment()) argv.push_back(std::move(e));
    argv.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus_socket().string());
    argv.push_back("gsettings");
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // What the store holds (read from the database file: no bus needed).
  std::string get(const std::string& schema, const std::string& key) const {
    std::string value;
    if (run(gsettings({"get", schema, key}), &value) != 0) return {};
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }
  // Runs `argv` (no shell); its exit status, its output into `out`.
  static int run(const std::vector<std::string>& argv, std::string* out = nullptr) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    char buffer[512];
    ssize_t got = 0;
    while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
      if (out) out->append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_fds[0]);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool holds_the_database() const { return fs::exists(home_ / ".config" / "dconf" / "user"); }

 private:
  fs::path bus_socket() const { return home_ / "run" / "bus"; }
  fs::path home_;
  pid_t bus_ = 0;
};

// gsettings ends with status 0 when its store could not take the write;
// the guardian must not count such a restore as done, or the saved copy of
// the user's values goes while the desktop still points at our proxy. Its
// proxy step is the program's own restore (restore_and_check).
TEST(GuardianProcess, ARestoreTheSettingsStoreDidNotTakeKeepsTheSavedCopy) {
  if (!PrivateSettingsProfile::available()) GTEST_SKIP() << "needs gsettings, dbus-daemon and the dconf back end";
  // gsettings at times says nothing of a write its store refused, so the
  // rows repeat: a check of its words alone passes some runs by luck.
  const struct {
    bool bus_gone;
    std::optional<std::string> saved_mode;  // none: the default, put back by a reset
  } rows[] = {{false, "'auto'"}, {false, std::nullopt}, {true, "'auto'"}, {true, std::nullopt}};
  for (int run = 0; run < 3; ++run) {
    for (const auto& [bus_gone, saved_mode] : rows) {
      SCOPED_TRACE(std::string(bus_gone ? "the session bus is gone: " : "the session bus is there: ") +
                   (saved_mode ? "set" : "reset"));
      PrivateSettingsProfile profile;
      ASSERT_TRUE(profile.start_bus());
      ASSERT_EQ(profile.run(profile.gsettings({"set", "org.gnome.system.proxy", "mode", "'manual'"})), 0);
      ASSERT_EQ(profile.get("org.gnome.system.proxy", "mode"), "'manual'");
      if (bus_gone) profile.stop_bus();
      auto saved = fresh_path(bus_gone ? "store-saved-kept" : "store-saved-removed");
      auto done = fresh_path(bus_gone ? "store-done-kept" : "store-done-removed");
      std::ofstream(saved) << snapshot_to_json({"gnome", {{"org.gnome.system.proxy:mode", saved_mode}}});
      GnomeSystemProxySettings settings(nullptr, profile.gsettings({}));
      ASSERT_NO_FATAL_FAILURE(start_guardian_and_die({settings.guardian_restore(saved), {"touch", done.string()}}));
      ASSERT_TRUE(appears_within(done, std::chrono::seconds(10))) << "the steps after the proxy's still run";
      EXPECT_EQ(profile.get("org.gnome.system.proxy", "mode"), bus_gone ? "'manual'" : saved_mode.value_or("'none'"));
      EXPECT_TRUE(profile.holds_the_database()) << "the settings went to the private profile";
      EXPECT_EQ(fs::exists(saved), bus_gone) << (bus_gone ? "the store kept our value: the saved copy must stay"
                                                          : "the value is back: the saved copy has served");
      fs::remove(saved);
      fs::remove(done);
    }
  }
}

}  // namespace
}  // namespace quorvel::platform
