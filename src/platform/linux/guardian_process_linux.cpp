#include "platform/guardian_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/command_limits.h"
#include "platform/linux/command_wait_linux.h"
#include "platform/linux/net_admin_channel_linux.h"
#include "platform/linux/privilege_drop_linux.h"
#include "platform/linux/spawn_descriptors_linux.h"
#include "platform/linux/system_proxy_linux.h"

extern char** environ;

namespace quorvel::platform {
namespace {

// The private first argument of a guardian copy, and the descriptors it
// gets: the watched pipe and the one it signals readiness on.
constexpr const char* kGuardianFlag = "--quorvel-crash-guardian";
constexpr int kWatchFd = 3;
constexpr int kReadyFd = 4;
constexpr char kDismiss = 'O';

std::string os_text(int error) { return std::system_category().message(error); }

void say(const char* text) {
  ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

// Runs the undo commands for the guardian copy, with both output streams
// captured and the error output copied to ours for the log. Uses nothing
// of the program beyond this file and the settings back end, since it runs
// before the program's own start-up.
class GuardianRunner : public CommandRunner {
 public:
  Result<CommandOutput> run(const std::vector<std::string>& argv) override {
    if (argv.empty()) return AppError::other("empty command");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int output[2], errors[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return AppError::other(os_text(errno));
    if (::pipe2(errors, O_CLOEXEC) != 0) {
      const int error = errno;
      ::close(output[0]);
      ::close(output[1]);
      return AppError::other(os_text(error));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    linux_spawn::hand_over_only_up_to(&actions, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // A group of its own: at its limit, everything it started goes too.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    ::close(errors[1]);
    if (rc != 0) {
      ::close(output[0]);
      ::close(errors[0]);
      return AppError::other("Failed to run " + argv[0] + ": " + os_text(rc));
    }
    // The one wait of every runner: its row's time and output limits, the
    // whole group killed at either.
    CommandOutput out;
    auto code = linux_spawn::await_command({pid, output[0], errors[0]}, argv, command_limit(argv), out.stdout_text,
                                           out.stderr_text);
    if (!code) return code.error();
    say(out.stderr_text.c_str());
    out.exit_code = *code;
    return out;
  }
};

// The guardian copy's whole life. Uses nothing of the program beyond this
// file, since it runs before the program's own start-up.
[[noreturn]] void guardian_main(const std::vector<std::string>& args) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGQUIT}) ::signal(sig, SIG_IGN);
  // Commands: a count, then that many arguments, again and again.
  std::vector<std::vector<std::string>> undo;
  for (std::size_t i = 2; i < args.size();) {
    std::size_t count = 0;
    auto [end, ec] = std::from_chars(args[i].data(), args[i].data() + args[i].size(), count);
    if (ec != std::errc() || i + 1 + count > args.size()) break;
    undo.emplace_back(args.begin() + static_cast<std::ptrdiff_t>(i + 1),
                      args.begin() + static_cast<std::ptrdiff_t>(i + 1 + count));
    i += 1 + count;
  }
  ssize_t ignored = ::write(kReadyFd, "R", 1);
  (void)ignored;
  ::close(kReadyFd);
  char byte = 0;
  while (true) {
    ssize_t got = ::read(kWatchFd, &byte, 1);
    if (got == 1 && byte == kDismiss) ::_exit(0);
    if (got == 1) continue;
    if (got < 0 && errno == EINTR) continue;
    break;  // end of file: our program is gone without a word
  }
  say("quorvel crash guardian: the program ended without switching off; restoring system settings\n");
  auto runner = std::make_shared<GuardianRunner>();
  // A failed step does not stop the others.
  for (const auto& argv : undo) {
    if (!argv.empty() && argv[0] == kGuardianRestoreGnomeProxy) {
      if (auto back = run_guardian_proxy_step(argv, runner); !back) {
        say(("quorvel crash guardian: the desktop proxy did not go back; its saved copy stays: " + back.error().text() +
             "\n").c_str());
      }
      continue;
    }
    if (auto ran = runner->run(argv); !ran) say(("quorvel crash guardian: " + ran.error().text() + "\n").c_str());
  }
  ::_exit(0);
}

// This process's own arguments, from the kernel's copy.
std::vector<std::string> own_arguments() {
  std::vector<std::string> out;
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  std::string all;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return out;
}

// Runs before the program's own static objects and main: a guardian copy
// never reaches them.
__attribute__((constructor(101))) void catch_guardian_copy() {
  auto args = own_arguments();
  if (args.size() >= 2 && args[1] == kGuardianFlag) guardian_main(args);
}

// A guardian watching the write end of a pipe that we hold: it undoes its
// changes when the pipe closes without a dismissal. A guardian we started is
// our child and is waited for; the broker's is not ours to wait for (it ends
// on reading the dismissal).
class LinuxGuardianProcess : public GuardianProcess {
 public:
  enum class Parent { us, broker };
  LinuxGuardianProcess(pid_t pid, int watch, Parent parent) : pid_(pid), watch_(watch), parent_(parent) {}
  ~LinuxGuardianProcess() override { (void)dismiss(); }

  Status dismiss() override {
    if (watch_ < 0) return ok();
    ssize_t wrote = ::write(watch_, &kDismiss, 1);
    int error = errno;
    ::close(watch_);
    watch_ = -1;
    if (parent_ == Parent::us) {
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (wrote != 1) return AppError::other("Failed to dismiss the crash guardian: " + os_text(error));
    return ok();
  }

  int pid() const override { return pid_; }

 private:
  pid_t pid_;
  int watch_;
  Parent parent_;
};

// Both halves of one guardian: the firewall's with the broker, the rest
// (the desktop proxy's) in a copy of this program without any capability.
class SplitGuardian : public GuardianProcess {
 public:
  explicit SplitGuardian(std::vector<std::unique_ptr<GuardianProcess>> parts) : parts_(std::move(parts)) {}

  Status dismiss() override {
    Status result = ok();
    for (auto& part : parts_) {
      if (auto s = part->dismiss(); !s && result) result = s;
    }
    return result;
  }

  int pid() const override { return parts_.empty() ? 0 : parts_.front()->pid(); }

 private:
  std::vector<std::unique_ptr<GuardianProcess>> parts_;
};

// "nft delete table inet <table>": the undo the broker's guardian owns.
std::optional<std::string> firewall_table_undo(const std::vector<std::string>& argv) {
  if (argv.size() == 5 && argv[0] == "nft" && argv[1] == "delete" && argv[2] == "table" && argv[3] == "inet") {
    return argv[4];
  }
  return std::nullopt;
}

Result<std::unique_ptr<GuardianProcess>> start_local_guardian(std::vector<std::vector<std::string>> undo);

Result<std::unique_ptr<GuardianProcess>> start_broker_guardian(linux_net_admin::NetAdminChannel& broker,
                                                               const std::vector<std::string>& tables) {
  std::vector<std::string> request{"guard"};
  request.insert(request.end(), tables.begin(), tables.end());
  auto reply = broker.call(request);
  if (!reply) return AppError::other("Failed to start the crash guardian: " + reply.error().text());
  if (reply->fd < 0 || reply->words.size() != 1) {
    if (reply->fd >= 0) ::close(reply->fd);
    return AppError::other("Failed to start the crash guardian: the broker gave no pipe");
  }
  return std::unique_ptr<GuardianProcess>(std::make_unique<LinuxGuardianProcess>(
      static_cast<pid_t>(std::atoi(reply->words[0].c_str())), reply->fd, LinuxGuardianProcess::Parent::broker));
}

}  // namespace

Result<std::unique_ptr<GuardianProcess>> start_guardian_process(std::vector<std::vector<std::string>> undo) {
  auto* broker = linux_net_admin::NetAdminChannel::get();
  if (broker == nullptr) return start_local_guardian(std::move(undo));
  std::vector<std::string> tables;
  std::vector<std::vector<std::string>> rest;
  for (auto& command : undo) {
    if (auto table = firewall_table_undo(command)) {
      tables.push_back(*table);
    } else {
      rest.push_back(std::move(command));
    }
  }
  std::vector<std::unique_ptr<GuardianProcess>> parts;
  if (!tables.empty()) {
    auto part = start_broker_guardian(*broker, tables);
    if (!part) return part.error();
    parts.push_back(std::move(*part));
  }
  if (!rest.empty() || tables.empty()) {
    auto part = start_local_guardian(std::move(rest));
    if (!part) return part.error();  // the broker's half is dismissed with `parts`
    parts.push_back(std::move(*part));
  }
  if (parts.size() == 1) return std::move(parts.front());
  return std::unique_ptr<GuardianProcess>(std::make_unique<SplitGuardian>(std::move(parts)));
}

namespace {

Result<std::unique_ptr<GuardianProcess>> start_local_guardian(std::vector<std::vector<std::string>> undo) {
  std::vector<std::string> argv = {"quorvel-crash-guardian", kGuardianFlag};
  for (auto& command : undo) {
    argv.push_back(std::to_string(command.size()));
    for (auto& a : command) argv.push_back(std::move(a));
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  int watch[2], ready[2];
  if (::pipe2(watch, O_CLOEXEC) != 0) return AppError::other("Failed to start the crash guardian: " + os_text(errno));
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    int error = errno;
    ::close(watch[0]);
    ::close(watch[1]);
    return AppError::other("Failed to start the crash guardian: " + os_text(error));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, watch[0], kWatchFd);
  posix_spawn_file_actions_adddup2(&actions, ready[1], kReadyFd);
  // The guardian outlives the program by design: it must not keep the
  // proxy's port or anything else of the program's open meanwhile.
  linux_spawn::hand_over_only_up_to(&actions, std::max(kWatchFd, kReadyFd));
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = 0;
  {
    // Without the broker (root, or a process holding the right itself) the
    // guardian may have to take our firewall table down: it keeps the
    // network right the program holds, and hands it to the commands it
    // runs. Under the broker this process holds nothing to hand on.
    linux_privilege::AmbientForChild network_right(linux_privilege::AmbientForChild::OwnHelper{});
    rc = posix_spawn(&pid, "/proc/self/exe", &actions, &attr, args.data(), environ);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(watch[0]);
  ::close(ready[1]);
  if (rc != 0) {
    ::close(watch[1]);
    ::close(ready[0]);
    return AppError::other("Failed to start the crash guardian: " + os_text(rc));
  }
  pollfd pfd{ready[0], POLLIN, 0};
  char byte = 0;
  int polled = 0;
  while ((polled = ::poll(&pfd, 1, 5000)) < 0 && errno == EINTR) {
  }
  bool is_ready = polled == 1 && ::read(ready[0], &byte, 1) == 1 && byte == 'R';
  ::close(ready[0]);
  if (!is_ready) {
    ::kill(pid, SIGKILL);
    ::close(watch[1]);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return AppError::other("Failed to start the crash guardian: it did not report ready");
  }
  return std::unique_ptr<GuardianProcess>(std::make_unique<LinuxGuardianProcess>(pid, watch[1], LinuxGuardianProcess::Parent::us));
}

}  // namespace

}  // namespace quorvel::platform
