#include "platform/linux/command_wait_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace quorvel::platform::linux_spawn {
namespace {

using Clock = std::chrono::steady_clock;

// Without a pidfd (a kernel before 5.3) the command's end is looked for
// this often while its streams are quiet.
constexpr int kEndCheckMs = 10;

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

class Waiter {
 public:
  Waiter(const StartedCommand& command, std::string& out, std::string& err)
      : pid_(command.pid), fds_{command.out_fd, command.err_fd}, sinks_{&out, &err} {
    for (int fd : fds_) {
      if (fd >= 0) (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  ~Waiter() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  Result<int> run(const std::vector<std::string>& argv, const CommandLimit& row) {
    const auto deadline = Clock::now() + row.limit;
    while (true) {
      if (!ended_) {
        if (auto failed = look_for_end(argv)) return std::move(*failed);
      }
      if (ended_ && fds_[0] < 0 && fds_[1] < 0) return exit_code_of(status_);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return stop(command_limit_text(argv, row));
      pollfd polled[3] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}, {ended_ ? -1 : pidfd_, POLLIN, 0}};
      // +1: poll rounds down, and a wake before the deadline only loops.
      long long wait = left + 1;
      if (!ended_ && pidfd_ < 0) wait = std::min<long long>(wait, kEndCheckMs);
      if (::poll(polled, 3, static_cast<int>(std::min<long long>(wait, 60'000))) < 0 && errno != EINTR) {
        return stop("Failed to wait for " + argv[0] + ": " + std::strerror(errno));
      }
      for (int i = 0; i < 2; ++i) {
        if (fds_[i] < 0 || polled[i].revents == 0) continue;
        if (!drain(i, row)) return stop(command_output_text(argv, row));
      }
    }
  }

 private:
  // Reads what stream `i` holds now; false once more than the row keeps
  // has come.
  bool drain(int i, const CommandLimit& row) {
    char buffer[65536];
    while (true) {
      const ssize_t got = ::read(fds_[i], buffer, sizeof buffer);
      if (got > 0) {
        const std::size_t kept = sinks_[0]->size() + sinks_[1]->size();
        if (static_cast<std::size_t>(got) > row.output - std::min(kept, row.output)) return false;
        sinks_[i]->append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      ::close(fds_[i]);  // its end (or an error reading it)
      fds_[i] = -1;
      return true;
    }
  }

  // Reaps the command if it has ended; an error when it cannot be waited for.
  std::optional<AppError> look_for_end(const std::vector<std::string>& argv) {
    while (true) {
      const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
      if (done == pid_) {
        ended_ = true;
        return std::nullopt;
      }
      if (done == 0) return std::nullopt;
      if (errno == EINTR) continue;
      const int error = errno;
      ended_ = true;  // not ours to wait for any more
      ::kill(-pid_, SIGKILL);
      return AppError::other("Failed to wait for " + argv[0] + ": " + std::strerror(error));
    }
  }

  // The whole group goes; the command itself is reaped (SIGKILL cannot be
  // ignored, so the wait is short).
  AppError stop(std::string words) {
    ::kill(-pid_, SIGKILL);
    if (!ended_) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
      ended_ = true;
    }
    return AppError::other(std::move(words));
  }

  pid_t pid_;
  int fds_[2];
  std::string* sinks_[2];
  int pidfd_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

}  // namespace

Result<int> await_command(const StartedCommand& command, const std::vector<std::string>& argv, const CommandLimit& row,
                          std::string& out, std::string& err) {
  Waiter waiter(command, out, err);
  return waiter.run(argv, row);
}

}  // namespace quorvel::platform::linux_spawn
