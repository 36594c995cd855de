// The Linux process rights, used by the network-administration broker: a
// broker started as root for a desktop user (pkexec sets PKEXEC_UID, sudo
// SUDO_UID) becomes that user again at once, keeping only the network
// capabilities; one started with the file capability keeps exactly those.
// They are raised as ambient capabilities only in the `ip`, `nft` and
// `resolvectl` it starts. (A program that holds them itself without the
// broker, as root or a test does, raises them around its own starts of
// those tools.)
//
//   auto user = linux_privilege::invoking_user(getenv, ::geteuid(), linux_privilege::lookup_user);
//   if (user) linux_privilege::become_user(*user, linux_privilege::needed_capabilities());
//   ...
//   { linux_privilege::AmbientForChild raised(argv[0]); posix_spawnp(...); }
//
// Everything here runs first thing in main: capabilities are per thread in
// the kernel, and only a thread that exists before the change loses them
// with it (the change checks that every thread did).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quorvel::platform::linux_privilege {

inline constexpr int kCapNetAdmin = 12;
inline constexpr int kCapNetRaw = 13;
constexpr std::uint64_t bit(int cap) { return std::uint64_t{1} << cap; }

// A user as the password and group databases describe it.
struct UserRecord {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  std::string shell;
  std::vector<gid_t> groups;  // supplementary groups, the primary one included
};

using Getenv = std::function<std::optional<std::string>(const char* name)>;
using LookupUser = std::function<std::optional<UserRecord>(uid_t)>;

// The password and group databases.
std::optional<UserRecord> lookup_user(uid_t uid);

// The user a root process was started for: PKEXEC_UID, else SUDO_UID, when
// it is a number other than 0 naming a known user. Nothing for a process
// that is not root, or root for itself.
std::optional<UserRecord> invoking_user(const Getenv& getenv, uid_t euid, const LookupUser& lookup);

// The capability sets of the calling thread.
struct CapabilitySets {
  std::uint64_t effective = 0;
  std::uint64_t permitted = 0;
  std::uint64_t inheritable = 0;
  std::uint64_t ambient = 0;
};

// The "CapEff/CapPrm/CapInh/CapAmb" lines of a /proc/<pid>/status text.
CapabilitySets parse_status_capabilities(std::string_view proc_status);
Result<CapabilitySets> current_capabilities();

// CAP_NET_ADMIN, and CAP_NET_RAW when binding a socket to an interface
// needs it on the running kernel (before Linux 5.7 it did). `probe` tells
// whether such a binding works without CAP_NET_RAW; the default tries one.
std::uint64_t needed_capabilities(const std::function<bool()>& bind_works_without_net_raw = {});

// Tries SO_BINDTODEVICE to "lo" on a fresh UDP socket with CAP_NET_RAW not
// effective (the calling thread's effective set is restored afterwards).
bool bind_to_device_works_without_net_raw();

// Root only: groups, gid, then uid of `user` (real, effective and saved),
// keeping `caps` across the change and then exactly `caps` as the
// permitted, effective and inheritable sets, with no ambient ones. Checks the result
// and that root cannot be regained; an error leaves the process unusable,
// so the caller stops.
Status become_user(const UserRecord& user, std::uint64_t caps);

// A process that is not root but holds `caps` (a capability launcher):
// exactly `caps` as permitted, effective and inheritable, none ambient.
Status keep_only(std::uint64_t caps);

// Raises `caps` as ambient on the calling thread (capabilities are per
// thread), so a program it starts inherits them.
Status raise_ambient(std::uint64_t caps);

// The programs that get the network capabilities: ip, nft and resolvectl,
// by name or path.
bool gets_network_capabilities(std::string_view program);

// For the scope of a program start on this thread: the network
// capabilities the thread holds (permitted and inheritable) are ambient
// when `program` is one of those that get them, and dropped again at the
// end. Nothing for root or a thread without them.
class AmbientForChild {
 public:
  explicit AmbientForChild(std::string_view program);
  // For a program of our own that runs those commands itself later (the
  // crash guardian, which may have to undo a firewall change).
  struct OwnHelper {};
  explicit AmbientForChild(OwnHelper);
  ~AmbientForChild();
  AmbientForChild(const AmbientForChild&) = delete;
  AmbientForChild& operator=(const AmbientForChild&) = delete;

 private:
  void raise();
  bool raised_ = false;
};

// The environment a process should have after become_user: HOME, USER,
// LOGNAME and SHELL of the user (HOME only where no handed-over value
// exists), and XDG_RUNTIME_DIR when unset and the user's own
// /run/user/<uid> exists.
void adopt_user_environment(const UserRecord& user);

}  // namespace quorvel::platform::linux_privilege
