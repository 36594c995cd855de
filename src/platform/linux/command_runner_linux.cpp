// Runs commands with posix_spawnp and reads both pipes with poll, so a child
// that fills one stream while we wait on the other cannot deadlock. Under
// the network-administration broker, ip, nft and resolvectl are its to run
// (it checks their shape and runs them with the right this process lacks).
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/command_runner.h"
#include "platform/linux/net_admin_channel_linux.h"
#include "platform/linux/privilege_drop_linux.h"

extern char** environ;

namespace quorvel::platform {
namespace {

class PosixCommandRunner : public CommandRunner {
 public:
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

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    int rc = 0;
    {
      // Only the network tools inherit the network capabilities.
      linux_privilege::AmbientForChild network_right(argv[0]);
      rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    }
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
    while (open_count > 0) {
      if (poll(fds, 2, -1) < 0) {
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
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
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
};

}  // namespace

std::shared_ptr<CommandRunner> make_command_runner() { return std::make_shared<PosixCommandRunner>(); }

}  // namespace quorvel::platform
