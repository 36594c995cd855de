// The executable `quorvel`: the one file that carries the file capability
// (scripts/install-caps). It keeps exactly the network capabilities, raised
// as ambient ones for the start, and starts quorvel_client from its own folder, which then
// holds them without being privileged itself: a program started with file
// capabilities runs in the kernel's secure mode, where GLib refuses the
// session bus and the C library drops TMPDIR, so the program itself must not
// carry them.
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/linux/privilege_drop_linux.h"

namespace {

namespace fs = std::filesystem;
namespace priv = quorvel::platform::linux_privilege;

// A file or folder only root can change: anything else could swap the
// program that receives the capabilities.
bool root_only(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::cerr << "quorvel: cannot find its own path: " << ec.message() << std::endl;
    return 101;
  }
  const fs::path program = self.parent_path() / "quorvel_client";
  auto now = priv::current_capabilities();
  if (!now || !(now->permitted & priv::bit(priv::kCapNetAdmin))) {
    std::cerr << "Quorvel needs the network-administration right (CAP_NET_ADMIN): grant it once with `sudo setcap "
                 "cap_net_admin+ep "
              << self.string() << "`." << std::endl;
    return 1;
  }
  if (!root_only(self.parent_path()) || !root_only(program)) {
    std::cerr << "quorvel: " << program.string() << " and its folder must belong to root and be writable by no one else"
              << std::endl;
    return 101;
  }
  const auto caps = priv::needed_capabilities() & now->permitted;
  if (auto kept = priv::keep_only(caps); !kept) {
    std::cerr << "quorvel: failed to keep the network capabilities: " << kept.error().display() << std::endl;
    return 101;
  }
  // Ambient, so they survive the start of the program, which carries none.
  if (auto raised = priv::raise_ambient(caps); !raised) {
    std::cerr << "quorvel: " << raised.error().display() << std::endl;
    return 101;
  }
  // The C library dropped TMPDIR for this privileged start; the caller's
  // value still stands in the environment block the kernel handed over,
  // which /proc shows only to a dumpable process. (Dumpable or not, the
  // caller cannot trace a process holding a capability it lacks.)
  if (std::getenv("TMPDIR") == nullptr) {
    const int dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    (void)::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    std::ifstream in("/proc/self/environ", std::ios::binary);
    for (std::string entry; std::getline(in, entry, '\0');) {
      if (entry.rfind("TMPDIR=", 0) == 0) ::setenv("TMPDIR", entry.c_str() + 7, 1);
    }
    in.close();
    (void)::prctl(PR_SET_DUMPABLE, dumpable < 0 ? 0 : dumpable, 0, 0, 0);
  }
  // The programs started with these capabilities are found on the system's
  // own path, never on one the caller chose.
  ::setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
  std::vector<char*> args{const_cast<char*>(program.c_str())};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(program.c_str(), args.data());
  std::cerr << "quorvel: cannot start " << program.string() << std::endl;
  return 101;
}
