#include "platform/elevation.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/linux/elevation_linux.h"

extern char** environ;

namespace quorvel::platform {
namespace linux_elevation {

const std::vector<std::string_view> kKeptVariables = {
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
    "QUORVEL_LOG", "NO_COLOR",
};

bool status_has_net_admin(std::string_view proc_status) {
  constexpr int kCapNetAdmin = 12;
  std::istringstream in{std::string(proc_status)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    std::string hex = line.substr(7);
    errno = 0;
    char* end = nullptr;
    unsigned long long bits = std::strtoull(hex.c_str(), &end, 16);
    if (errno != 0 || end == hex.c_str()) return false;
    return (bits >> kCapNetAdmin) & 1u;
  }
  return false;
}

Result<std::vector<std::string>> pkexec_argv(
    const std::string& pkexec, const std::filesystem::path& executable,
    const std::vector<std::string>& arguments,
    const std::function<std::optional<std::string>(std::string_view)>& getenv) {
  const std::string exe = executable.string();
  if (!executable.is_absolute()) return AppError::other("Executable path is not absolute: " + exe);
  if (exe.find('=') != std::string::npos) {
    return AppError::other("Executable path holds \"=\": " + exe);
  }
  std::vector<std::string> argv{pkexec, "/usr/bin/env"};
  for (auto name : kKeptVariables) {
    if (auto value = getenv(name)) argv.push_back(std::string(name) + "=" + *value);
  }
  argv.push_back(exe);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

bool pkexec_refused(int exit_status) { return exit_status == 126 || exit_status == 127; }

Result<int> spawn_and_wait(const std::vector<std::string>& argv) {
  if (argv.empty()) return AppError::other("Empty command");
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, raw[0], nullptr, nullptr, raw.data(), environ);
  if (rc != 0) return AppError::other("Failed to start " + argv[0] + ": " + std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return AppError::other(std::string("waitpid failed: ") + std::strerror(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace linux_elevation

namespace {

class LinuxElevation : public Elevation {
 public:
  bool is_elevated() override {
    if (::geteuid() == 0) return true;
    std::ifstream in("/proc/self/status");
    std::stringstream text;
    text << in.rdbuf();
    return linux_elevation::status_has_net_admin(text.str());
  }

  Result<std::filesystem::path> current_executable() override {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return AppError::other(ec.message());
    return path;
  }

  std::vector<std::string> arguments() override {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    if (!args.empty()) args.erase(args.begin());
    return args;
  }

  RelaunchOutcome relaunch_elevated(const std::filesystem::path& executable,
                                    const std::vector<std::string>& arguments) override {
    auto argv = linux_elevation::pkexec_argv("pkexec", executable, arguments, [](std::string_view name) {
      const char* value = std::getenv(std::string(name).c_str());
      return value ? std::optional<std::string>(value) : std::nullopt;
    });
    if (!argv) return RelaunchOutcome::Refused;
    // pkexec replaces itself with the program once the user agreed, and tells
    // a refusal only through its exit status, so it is waited for.
    auto status = linux_elevation::spawn_and_wait(*argv);
    if (!status || linux_elevation::pkexec_refused(*status)) return RelaunchOutcome::Refused;
    return RelaunchOutcome::Accepted;
  }
};

}  // namespace

std::unique_ptr<Elevation> make_elevation() { return std::make_unique<LinuxElevation>(); }

}  // namespace quorvel::platform
