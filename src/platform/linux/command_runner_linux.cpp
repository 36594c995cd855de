// Runs commands with posix_spawnp, each in a process group of its own, and
// waits for them through the one wait of every Linux runner
// (command_wait_linux.h: both pipes read with poll, so a child that fills
// one stream while we wait on the other cannot deadlock; the row's time and
// output limits; the whole group killed at either). Under the
// network-administration broker, ip, nft and resolvectl are its to run (it
// checks their shape and runs them with the right this process lacks, under
// the same rule).
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/command_runner.h"
#include "platform/linux/command_wait_linux.h"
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
    auto code = linux_spawn::await_command({pid, out_pipe[0], err_pipe[0]}, argv, command_limit(argv, limits_),
                                           output.stdout_text, output.stderr_text);
    if (!code) return code.error();
    output.exit_code = *code;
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
