/*
 * Gets the network-administration right (CAP_NET_ADMIN) for the program and carries the user's
 * desktop session across the switch. relaunch_elevated execs the broker beside the executable when
 * that broker has file capabilities; otherwise it writes the kept environment variables to a
 * private session file, runs pkexec on the broker and waits. In the started copy,
 * settle_privileges runs early: as root for a desktop user it execs the broker to become that
 * user, with directly given capabilities it keeps only the needed ones, and then it reads, deletes
 * and applies the session file named by the first argument.
 */
#include "platform/elevation.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include "platform/linux/elevation_linux.h"
#include "platform/linux/known_folders_linux.h"
#include "platform/linux/net_admin_channel_linux.h"
#include "platform/linux/privilege_drop_linux.h"
#include "platform/linux/spawn_descriptors_linux.h"

// The process environment, passed unchanged to what spawn_and_wait starts and filtered into the
// session file.
extern char** environ;

namespace quorvel::platform {
namespace linux_elevation {
namespace {

// Session files larger than 1 MiB (1 << 20 bytes) are refused before any byte is read.
constexpr std::size_t kSessionFileLimit = 1 << 20;

std::string os_text(const char* what, int error) {
  return std::string(what) + ": " + std::system_category().message(error);
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// A variable goes across when it names the display, session bus, XDG folders, home, locale or
// proxies, or starts with one of the two prefixes below; empty names and names holding '=' are
// never kept, since they could not come back as one NAME=VALUE entry.
bool is_kept_variable(std::string_view name) {
  static const std::vector<std::string_view> kNames = {
      "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
      "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE",
      "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "HOME", "TMPDIR", "NO_COLOR",
      "LANG", "LANGUAGE",
      "http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy",
      "HTTP_PROXY", "HTTPS_PROXY", "FTP_PROXY", "ALL_PROXY", "NO_PROXY",
  };
  if (name.empty() || name.find('=') != std::string_view::npos) return false;
  for (auto kept : kNames) {
    if (name == kept) return true;
  }
  return starts_with(name, "LC_") || starts_with(name, "QUORVEL_");
}

// Entries without '=' are skipped; the value is everything after the first '=', so "A=b=c" gives
// name A and value "b=c".
Variables kept_variables(char** environment) {
  Variables out;
  for (char** entry = environment; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    auto name = text.substr(0, eq);
    if (is_kept_variable(name)) out.emplace_back(std::string(name), std::string(text.substr(eq + 1)));
  }
  return out;
}

// Only the effective set counts: a right that is permitted but not raised does not make the
// process elevated.
bool status_has_net_admin(std::string_view proc_status) {
  auto sets = linux_privilege::parse_status_capabilities(proc_status);
  return (sets.effective & linux_privilege::bit(linux_privilege::kCapNetAdmin)) != 0;
}

// The argument list is pkexec, the broker, kProgramArgument joined to the program name,
// kSessionArgument joined to the file's path, then the caller's arguments in order, e.g.
// {"pkexec", "/opt/app/broker", kProgramArgument + "app", kSessionArgument +
// "/run/user/1000/quorvel-relaunch-Ab12Cd", "a", "b"}.
Result<std::vector<std::string>> pkexec_argv(const std::string& pkexec, const std::filesystem::path& broker,
                                             const std::string& program_name,
                                             const std::filesystem::path& session_file,
                                             const std::vector<std::string>& arguments) {
  const std::string exe = broker.string();
  if (!broker.is_absolute()) return AppError::other("Executable path is not absolute: " + exe);
  // The program must be a bare file name, so that it names a file in the broker's own folder and
  // not a path elsewhere.
  if (program_name.empty() || program_name.find('/') != std::string::npos) {
    return AppError::other("Not a program beside the broker: " + program_name);
  }
  std::vector<std::string> argv{pkexec, exe, std::string(kProgramArgument) + program_name,
                                std::string(kSessionArgument) + session_file.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

// Each variable is written as NAME=VALUE followed by a NUL, the layout take_session_file splits
// on; a value holding a NUL would split into a second entry, so that variable is left out.
Result<std::filesystem::path> write_session_file(const std::filesystem::path& dir, const Variables& variables) {
  std::string path = (dir / "quorvel-relaunch-XXXXXX").string();
  // mkostemp fills in the XXXXXX in place, so path afterwards names the file it created.
  int fd = ::mkostemp(path.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return AppError::other(os_text(("creating " + path).c_str(), errno));
  std::string content;
  for (const auto& [name, value] : variables) {
    if (value.find('\0') != std::string::npos) continue;
    content += name + "=" + value;
    content.push_back('\0');
  }
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A write of nothing or a failed write ends the loop; the partly written file is removed
    // rather than left behind.
    if (n <= 0) {
      int error = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return AppError::other(os_text(("writing " + path).c_str(), error));
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::filesystem::path(path);
}

Result<Variables> take_session_file(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a symbolic link put in place of the file, and O_NONBLOCK keeps a FIFO put
  // there from blocking the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return AppError::other(os_text(("opening " + path.string()).c_str(), errno));
  struct stat st {};
  std::string problem;
  if (::fstat(fd, &st) != 0) {
    problem = os_text("fstat", errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    problem = "belongs to another user";
  } else if ((st.st_mode & 077) != 0) {
    problem = "readable by others";
  } else if (static_cast<std::size_t>(st.st_size) > kSessionFileLimit) {
    problem = "too large";
  }
  if (!problem.empty()) {
    ::close(fd);
    return AppError::other(path.string() + ": " + problem);
  }
  // Sized from fstat; a file that shrinks while being read ends the loop early, and the content is
  // cut to what came.
  std::string content(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  ::close(fd);
  ::unlink(path.c_str());
  Variables out;
  std::size_t start = 0;
  while (start < content.size()) {
    auto end = content.find('\0', start);
    if (end == std::string::npos) end = content.size();
    std::string_view entry(content.data() + start, end - start);
    auto eq = entry.find('=');
    // Filtered again on reading, so the file cannot set a variable outside the kept list whoever
    // wrote it.
    if (eq != std::string_view::npos && is_kept_variable(entry.substr(0, eq))) {
      out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    // A last entry without a closing NUL is still taken; start then passes the end and the loop
    // stops.
    start = end + 1;
  }
  return out;
}

// Only a first argument beginning with kSessionArgument counts; it is removed so that what remains
// are the program's own arguments.
std::optional<std::filesystem::path> take_session_argument(std::vector<std::string>& arguments) {
  if (arguments.empty() || !starts_with(arguments.front(), kSessionArgument)) return std::nullopt;
  std::filesystem::path path = arguments.front().substr(kSessionArgument.size());
  arguments.erase(arguments.begin());
  return path;
}

// Exit statuses 126 and 127 are read as pkexec not having run the program; any other status is the
// relaunched program's own.
bool pkexec_refused(int exit_status) { return exit_status == 126 || exit_status == 127; }

std::string refusal_message(const std::filesystem::path& executable) {
  return "Quorvel needs the network-administration right (CAP_NET_ADMIN) and could not get it: agree to the "
         "pkexec prompt (polkit must be installed), or grant it once, so that it is never asked for again, with "
         "`sudo scripts/install-caps " +
         executable.parent_path().string() + "` (setcap cap_net_admin+ep on " +
         (executable.parent_path() / kBrokerName).string() + ").";
}

// Starts argv[0], looked up on PATH, with this process's environment and without descriptors
// beyond stderr, then blocks until it ends; the answer is its exit status, or 128 plus the ending
// signal.
Result<int> spawn_and_wait(const std::vector<std::string>& argv) {
  if (argv.empty()) return AppError::other("Empty command");
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  linux_spawn::hand_over_only_up_to(&actions, STDERR_FILENO);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return AppError::other("Failed to start " + argv[0] + ": " + std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return AppError::other(std::string("waitpid failed: ") + std::strerror(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // waitpid without WUNTRACED reports only an end, so this is the signal case: SIGKILL (9) gives
  // 137.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace linux_elevation

namespace {

// The kernel's record of the arguments, one per NUL-ended run; the first, the program's own name,
// is dropped.
std::vector<std::string> raw_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// Where the parent leaves the session file: the user's private runtime
// folder, else the temporary folder (mkstemp makes it 0600 either way).
// The runtime folder, else the temporary one, each only when it is the
// user's own (a folder another account can change entries of could swap
// the file for one of its own before the elevated program reads it).
std::filesystem::path session_dir() {
  LinuxKnownFolders folders(linux_system_deps());
  if (auto runtime = folders.runtime_dir()) return *runtime;
  if (auto temp = folders.temp_dir()) return *temp;
  // With neither folder known, /tmp is used.
  return "/tmp";
}

class LinuxElevation : public Elevation {
 public:
  // Elevated when the broker's channel is open, when running as root, or when CAP_NET_ADMIN is
  // effective in /proc/self/status.
  bool is_elevated() override {
    if (linux_net_admin::NetAdminChannel::get() != nullptr) return true;
    if (::geteuid() == 0) return true;
    std::ifstream in("/proc/self/status");
    std::stringstream text;
    text << in.rdbuf();
    return linux_elevation::status_has_net_admin(text.str());
  }

  Result<std::filesystem::path> current_executable() override {
    std::error_code ec;
    // /proc/self/exe names the running file itself, even when it was started through a link or a
    // relative path.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return AppError::other(ec.message());
    return path;
  }

  // The private session argument of a relaunched copy is not one of them.
  std::vector<std::string> arguments() override {
    auto args = raw_arguments();
    (void)linux_elevation::take_session_argument(args);
    return args;
  }

  RelaunchOutcome relaunch_elevated(const std::filesystem::path& executable,
                                    const std::vector<std::string>& arguments) override {
    // Installed with the broker beside it (scripts/install-caps), the
    // program is started again by the broker and never prompts. The broker
    // never starts the program without its socket, so this cannot loop.
    const auto broker = executable.parent_path() / linux_elevation::kBrokerName;
    const std::string program = std::string(linux_elevation::kProgramArgument) + executable.filename().string();
    // getxattr with size 0 only asks for the attribute's length; a positive length means the
    // broker carries file capabilities, so it replaces this process.
    if (::getxattr(broker.c_str(), "security.capability", nullptr, 0) > 0) {
      // The broker gets the program argument first, then the caller's arguments; if execv fails,
      // the pkexec route below is tried.
      std::vector<char*> argv{const_cast<char*>(broker.c_str()), const_cast<char*>(program.c_str())};
      for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(broker.c_str(), argv.data());
    }
    auto refuse = [&] {
      std::cerr << linux_elevation::refusal_message(executable) << std::endl;
      return RelaunchOutcome::Refused;
    };
    // pkexec starts the broker with an environment of its own, so the kept variables reach the
    // copy only through this file.
    auto file = linux_elevation::write_session_file(session_dir(), linux_elevation::kept_variables(environ));
    if (!file) {
      std::cerr << "Failed to hand the session over: " << file.error().display() << std::endl;
      return RelaunchOutcome::Refused;
    }
    auto argv = linux_elevation::pkexec_argv("pkexec", broker, executable.filename().string(), *file, arguments);
    // With a path that cannot be used, the unused file is removed before refusing.
    if (!argv) {
      ::unlink(file->c_str());
      return refuse();
    }
    // pkexec replaces itself with the program once the user agreed, and tells
    // a refusal only through its exit status, so it is waited for.
    auto status = linux_elevation::spawn_and_wait(*argv);
    ::unlink(file->c_str());  // normally taken by the copy already
    if (!status || linux_elevation::pkexec_refused(*status)) return refuse();
    // Kept so that relaunched_exit_status can answer the copy's exit status, passed on by pkexec.
    exit_status_ = *status;
    return RelaunchOutcome::Accepted;
  }

  int relaunched_exit_status() override { return exit_status_; }

 private:
  // Zero until an accepted relaunch sets it.
  int exit_status_ = 0;
};

}  // namespace

std::unique_ptr<Elevation> make_elevation() { return std::make_unique<LinuxElevation>(); }

// Runs once at start, before any thread: unless the broker's channel is open it hands root over to
// the broker or narrows the capabilities, then applies a handed-over session.
Status settle_privileges() {
  namespace priv = linux_privilege;
  // Taken before any thread starts, and out of the environment of anything
  // this program starts.
  if (linux_net_admin::NetAdminChannel::get() == nullptr) {
    // Gives invoking_user read access to the environment in the shape it takes.
    auto getenv = [](const char* name) -> std::optional<std::string> {
      const char* value = std::getenv(name);
      return value ? std::optional<std::string>(value) : std::nullopt;
    };
    const std::uint64_t net_admin = priv::bit(priv::kCapNetAdmin);
    if (::geteuid() == 0) {
      // Root acting for a desktop user found from the environment; root with no such user goes on
      // as it is.
      if (auto user = priv::invoking_user(getenv, 0, priv::lookup_user)) {
        // Root for a desktop user (sudo, or pkexec naming the program): the
        // broker beside it becomes the user and starts the program again
        // without the right; the program never holds it as that user.
        LinuxElevation elevation;
        auto exe = elevation.current_executable();
        if (!exe) return AppError::other("Failed to find the program: " + exe.error().display());
        const auto broker = exe->parent_path() / linux_elevation::kBrokerName;
        const std::string program = std::string(linux_elevation::kProgramArgument) + exe->filename().string();
        auto args = raw_arguments();
        std::vector<char*> argv{const_cast<char*>(broker.c_str()), const_cast<char*>(program.c_str())};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(broker.c_str(), argv.data());
        return AppError::other("Failed to start the network-administration broker " + broker.string() + ": " +
                               std::strerror(errno) + "; not running as user " + user->name + " with root's rights");
      }
    } else if (auto now = priv::current_capabilities(); now && (now->permitted & net_admin)) {
      // A program given the capability itself (not as installed): exactly
      // the needed ones, as far as they were given, so the network tools it
      // starts have them too.
      if (auto kept = priv::keep_only(priv::needed_capabilities() & now->permitted); !kept) {
        return AppError::other("Failed to keep the network capabilities: " + kept.error().display());
      }
    }
  }
  auto args = raw_arguments();
  // The session argument is read from the raw list here; arguments() removes it again for the
  // program's own view.
  if (auto file = linux_elevation::take_session_argument(args)) {
    // Read only now: as the user, so the file can hand over nothing that
    // the user could not set themselves.
    auto variables = linux_elevation::take_session_file(*file);
    if (!variables) return AppError::other("Failed to read the handed-over session: " + variables.error().display());
    // The third argument 1 overwrites a variable that is already set.
    for (const auto& [name, value] : *variables) ::setenv(name.c_str(), value.c_str(), 1);
  }
  return ok();
}

}  // namespace quorvel::platform
