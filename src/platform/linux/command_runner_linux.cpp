// Runs commands with posix_spawnp and reads both pipes with poll, so a child
// that fills one stream while we wait on the other cannot deadlock. Under
// the network-administration broker, ip, nft and resolvectl are its to run
// (it checks their shape and runs them with the right this process lacks).
// Each command runs in a process group of its own, so that at its limit
// everything it started goes with it.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/command_runner.h"
#include "platform/linux/net_admin_channel_linux.h"
#include "platform/linux/privilege_drop_linux.h"
#include "platform/linux/spawn_descriptors_linux.h"

extern char** environ;

namespace quorvel::platform {
namespace {

class PosixCommandRunner : public CommandRunner {
 public:
  explicit PosixCommandRunner(std::vector<CommandLimit> limits) : limits_(std::move(limits)) {}

  Result<CommandOutput> run(const std::vector<std::string>& argv) override {
    if (argv.empty()) return AppError::other("Cannot run an empty command");
    if (linux_privilege::gets_network_capabilities(argv[0])) {
      if (auto* broker = linux_net_admin::NetAdminChannel::get()) return run_through(*broker, argv);
    }
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return start_error(argv, errno);
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
      int e = errno;
      close(out_pipe[0]);
      close(out_pipe[1]);
      return start_error(argv, e);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    linux_spawn::hand_over_only_up_to(&actions, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    int rc = 0;
    {
      // Only the network tools inherit the network capabilities.
      linux_privilege::AmbientForChild network_right(argv[0]);
      rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
      close(out_pipe[0]);
      close(err_pipe[0]);
      return start_error(argv, rc);
    }

    CommandOutput output;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&output.stdout_text, &output.stderr_text};
    int open_count = 2;
    char buffer[8192];
    const CommandLimit& limit = command_limit(argv, limits_);
    const auto deadline = std::chrono::steady_clock::now() + limit.limit;
    bool stopped = false;
    while (open_count > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        stopped = true;
        break;
      }
      const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left + 1, 60'000)));
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          sinks[i]->append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
    for (auto& f : fds)
      if (f.fd >= 0) close(f.fd);

    int status = 0;
    if (!stopped) {
      // Both streams ended; the command itself may not have (it closed them
      // early, or handed them on): its limit holds until it has.
      while (true) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= deadline) {
          stopped = true;
          break;
        }
        struct timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
      }
    }
    if (stopped) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return AppError::other(command_limit_text(argv, limit));
    }
    if (WIFEXITED(status)) output.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) output.exit_code = 128 + WTERMSIG(status);
    else output.exit_code = -1;
    return output;
  }

 private:
  static Result<CommandOutput> run_through(linux_net_admin::NetAdminChannel& broker,
                                           const std::vector<std::string>& argv) {
    std::vector<std::string> request{"run"};
    request.insert(request.end(), argv.begin(), argv.end());
    auto reply = broker.call(request);
    if (!reply) return reply.error();
    if (reply->fd >= 0) close(reply->fd);
    if (reply->words.size() != 3) return AppError::other("Failed to run " + argv[0] + ": an answer without its output");
    CommandOutput output;
    output.exit_code = std::atoi(reply->words[0].c_str());
    output.stdout_text = std::move(reply->words[1]);
    output.stderr_text = std::move(reply->words[2]);
    return output;
  }

  static AppError start_error(const std::vector<std::string>& argv, int error) {
    return AppError::other("Failed to run " + argv[0] + ": " + std::strerror(error));
  }

  std::vector<CommandLimit> limits_;
};

}  // namespace

std::shared_ptr<CommandRunner> make_command_runner() {
  return std::make_shared<PosixCommandRunner>(std::vector<CommandLimit>(std::begin(kCommandLimits), std::end(kCommandLimits)));
}

std::shared_ptr<CommandRunner> make_command_runner(std::vector<CommandLimit> limits) {
  if (limits.empty()) limits.assign(std::begin(kCommandLimits), std::end(kCommandLimits));
  return std::make_shared<PosixCommandRunner>(std::move(limits));
}

}  // namespace quorvel::platform
