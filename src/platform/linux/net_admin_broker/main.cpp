// The executable `quorvel`: the network-administration broker, the one file
// that carries the file capability (scripts/install-caps) and what a pkexec
// relaunch starts as root. It becomes the invoking user (root started for
// one: PKEXEC_UID, SUDO_UID) or stays who started it, keeps only the
// network capabilities, and starts the program from its own folder with no
// capability at all and no way to gain one (no new privileges), handing it
// its end of a private socket pair. Everything the program may do with the
// right goes through the closed set of requests in request.h. When the
// program ends the broker takes back what it made for it (the adapter, its
// routes, the QUIC table) and ends with the program's own exit status.
//
// Started as root for a user, it first leaves a keeper behind that stays
// root, in a session of its own: the user cannot signal it. The broker
// tells it each change of what it made; should the broker end without
// taking those back (killed with -9 by the user it runs as), the keeper
// does. Under the file capability there is no id the user cannot signal;
// what a user who kills the broker keeps is told in the README.
//
//   quorvel [--quorvel-program=NAME] [program arguments...]
//
// NAME is a file beside the broker (default quorvel_client), root's and
// writable by no one else. This file links no GUI, GLib or module-loading
// library and loads nothing at run time.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/linux/net_admin_broker/server.h"
#include "platform/linux/net_admin_broker/wire.h"
#include "platform/linux/privilege_drop_linux.h"

namespace {

namespace fs = std::filesystem;
namespace priv = quorvel::platform::linux_privilege;
namespace server = quorvel::platform::net_admin_server;

constexpr std::string_view kProgramArgument = "--quorvel-program=";

volatile sig_atomic_t g_program = 0;

// A termination request for the broker is one for the program: it stops in
// order, and its end closing ends the broker.
void forward(int sig) {
  if (g_program > 0) ::kill(static_cast<pid_t>(g_program), sig);
}

// A file or folder only root can change: anything else could swap the
// program that gets the socket.
bool root_only(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The C library dropped TMPDIR for this privileged start; the caller's
// value still stands in the environment block the kernel handed over, which
// /proc shows only to a dumpable process. (Dumpable or not, the caller
// cannot trace a process holding a capability it lacks.)
void restore_tmpdir() {
  if (std::getenv("TMPDIR") != nullptr) return;
  const int dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  (void)::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  std::ifstream in("/proc/self/environ", std::ios::binary);
  for (std::string entry; std::getline(in, entry, '\0');) {
    if (entry.rfind("TMPDIR=", 0) == 0) ::setenv("TMPDIR", entry.c_str() + 7, 1);
  }
  in.close();
  (void)::prctl(PR_SET_DUMPABLE, dumpable < 0 ? 0 : dumpable, 0, 0, 0);
}

// The forked child, before it becomes the program: nothing held, nothing
// to gain, its end of the socket named in the environment.
[[noreturn]] void become_program(const fs::path& program, std::vector<char*>& args, int channel) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::signal(sig, SIG_DFL);
  if (::fcntl(channel, F_SETFD, 0) != 0 || ::setenv(quorvel::platform::net_admin_wire::kChannelVariable,
                                                   std::to_string(channel).c_str(), 1) != 0) {
    std::cerr << "quorvel: cannot hand the socket over: " << std::strerror(errno) << std::endl;
    ::_exit(101);
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    std::cerr << "quorvel: cannot forbid new privileges: " << std::strerror(errno) << std::endl;
    ::_exit(101);
  }
  if (auto dropped = priv::keep_only(0); !dropped) {
    std::cerr << "quorvel: cannot drop the capabilities: " << dropped.error().display() << std::endl;
    ::_exit(101);
  }
  ::execv(program.c_str(), args.data());
  std::cerr << "quorvel: cannot start " << program.string() << ": " << std::strerror(errno) << std::endl;
  ::_exit(101);
}

// The keeper: stays root in a session of its own, ignoring the terminal's
// signals, and holds the other end of `channel` with the broker's record of
// what it made; once that end closes, whatever the record still lists is
// taken back.
[[noreturn]] void keep(int channel) {
  (void)::setsid();
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) ::signal(sig, SIG_IGN);
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != channel) ::close(fd);
  }
  server::MadeChanges made;
  for (;;) {
    auto received = quorvel::platform::net_admin_wire::receive_message(channel);
    if (!received && errno == EINTR) continue;
    if (!received || received->closed) break;
    if (received->fd >= 0) ::close(received->fd);
    if (auto state = server::MadeChanges::decode(received->words)) made = std::move(*state);
  }
  if (made != server::MadeChanges{}) {
    std::cerr << "quorvel: the broker ended without taking back what it made; the keeper does" << std::endl;
    server::undo(made, priv::needed_capabilities());
  }
  ::_exit(0);
}

// A keeper forked now, while this process is root; its socket, or -1.
int start_keeper() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return -1;
  }
  if (pid == 0) {
    ::close(ends[0]);
    keep(ends[1]);
  }
  ::close(ends[1]);
  return ends[0];
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::cerr << "quorvel: cannot find its own path: " << ec.message() << std::endl;
    return 101;
  }
  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::string name = "quorvel_client";
  if (!arguments.empty() && arguments.front().rfind(kProgramArgument, 0) == 0) {
    name = arguments.front().substr(kProgramArgument.size());
    arguments.erase(arguments.begin());
    if (!plain_name(name)) {
      std::cerr << "quorvel: the program is a file beside it, not " << name << std::endl;
      return 101;
    }
  }
  const fs::path program = self.parent_path() / name;

  auto getenv = [](const char* variable) -> std::optional<std::string> {
    const char* value = std::getenv(variable);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  std::uint64_t caps = 0;
  int keeper = -1;
  if (::geteuid() == 0) {
    caps = priv::needed_capabilities();
    if (auto user = priv::invoking_user(getenv, 0, priv::lookup_user)) {
      keeper = start_keeper();
      if (keeper < 0) {
        std::cerr << "quorvel: cannot start its keeper: " << std::strerror(errno) << std::endl;
        return 101;
      }
      if (auto became = priv::become_user(*user, caps); !became) {
        std::cerr << "quorvel: failed to become user " << user->name << " again: " << became.error().display()
                  << std::endl;
        return 101;
      }
      priv::adopt_user_environment(*user);
      // pkexec starts in root's home, which the user cannot enter.
      if (::access(".", X_OK) != 0 && (user->home.empty() || ::chdir(user->home.c_str()) != 0)) (void)::chdir("/");
    } else if (auto kept = priv::keep_only(caps); !kept) {
      std::cerr << "quorvel: failed to keep the network capabilities: " << kept.error().display() << std::endl;
      return 101;
    }
  } else {
    auto now = priv::current_capabilities();
    if (!now || !(now->permitted & priv::bit(priv::kCapNetAdmin))) {
      std::cerr << "Quorvel needs the network-administration right (CAP_NET_ADMIN): grant it once with `sudo "
                   "scripts/install-caps "
                << self.parent_path().string() << "`." << std::endl;
      return 1;
    }
    caps = priv::needed_capabilities() & now->permitted;
    if (auto kept = priv::keep_only(caps); !kept) {
      std::cerr << "quorvel: failed to keep the network capabilities: " << kept.error().display() << std::endl;
      return 101;
    }
    restore_tmpdir();
  }
  if (!root_only(self.parent_path()) || !root_only(program)) {
    std::cerr << "quorvel: " << program.string() << " and its folder must belong to root and be writable by no one else"
              << std::endl;
    return 101;
  }

  // A persistent "Quorvel" an earlier run left (a TUN device only) goes
  // before the program starts: until then it would hold the name and,
  // with its routes, the machine's traffic.
  if (server::delete_persistent_adapter(caps)) {
    std::cerr << "quorvel: deleted a persistent adapter Quorvel left behind" << std::endl;
  }
  // So does the one QUIC table an earlier version made for every account:
  // left by its crash, it drops every account's UDP to port 443.
  if (server::remove_legacy_quic_table(caps)) {
    std::cerr << "quorvel: deleted the shared QUIC table " << quorvel::platform::net_admin_request::kLegacyQuicTable
              << " an earlier version left behind (it dropped every account's UDP to port 443)" << std::endl;
  }

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0 ||
      !server::want_sender_credentials(pair[0])) {
    std::cerr << "quorvel: cannot make the program's socket: " << std::strerror(errno) << std::endl;
    return 101;
  }
  std::vector<char*> args{const_cast<char*>(program.c_str())};
  for (auto& a : arguments) args.push_back(a.data());
  args.push_back(nullptr);

  // Blocked until the child is known, so that a request to stop is never lost.
  sigset_t stop, before;
  sigemptyset(&stop);
  for (int sig : {SIGTERM, SIGHUP}) sigaddset(&stop, sig);
  ::sigprocmask(SIG_BLOCK, &stop, &before);
  const pid_t child = ::fork();
  if (child < 0) {
    std::cerr << "quorvel: cannot start " << program.string() << ": " << std::strerror(errno) << std::endl;
    return 101;
  }
  if (child == 0) {
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::close(pair[0]);
    become_program(program, args, pair[1]);
  }
  ::close(pair[1]);
  g_program = child;
  struct sigaction action {};
  action.sa_handler = forward;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
  // The terminal's Ctrl-C and Ctrl-\ reach the program by themselves.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGQUIT, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  ::sigprocmask(SIG_SETMASK, &before, nullptr);

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  const auto made = server::serve(pair[0], server::Peer{child, ::getuid(), pidfd}, caps, keeper);
  ::close(pair[0]);
  server::undo(made, caps);
  if (keeper >= 0) {
    (void)quorvel::platform::net_admin_wire::send_message(keeper, server::MadeChanges{}.encode());
    ::close(keeper);
  }
  if (pidfd >= 0) ::close(pidfd);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
