/*
 * Drops a root process to an ordinary user while keeping only the network capabilities, and lets
 * selected child programs inherit them. Capability sets are read and written with the raw capget
 * and capset calls, as 64-bit masks split into two 32-bit words, and cross-checked against each
 * thread's /proc status. become_user sets groups, gid and uid with keep-caps on. settle_exactly
 * then makes permitted, effective and inheritable exactly the wanted mask with nothing ambient,
 * and become_user checks the ids, that root cannot be regained, and that no thread holds more.
 * AmbientForChild raises ambient capabilities for ip, nft, resolvectl or the program's own helper
 * and clears them when destroyed.
 */
#include "platform/linux/privilege_drop_linux.h"

#include <grp.h>
#include <linux/capability.h>
#include <net/if.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace quorvel::platform::linux_privilege {
namespace {

// Joins the label with the system text for the error number, for example "capget: Operation not
// permitted".
std::string os_text(const char* what, int error) {
  return std::string(what) + ": " + std::system_category().message(error);
}

std::optional<uid_t> parse_uid(const std::string& text) {
  uid_t uid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  // The whole text must be digits: "", "1000x" and "-1" all give nullopt, since from_chars rejects
  // a sign for an unsigned type.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return uid;
}

// The kernel's version-3 interface: two 32-bit words per set.
Result<CapabilitySets> capget_self() {
  // A pid of 0 in the header means the calling thread; data[0] holds capabilities 0 to 31 and
  // data[1] holds 32 to 63.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return AppError::other(os_text("capget", errno));
  CapabilitySets sets;
  // For example, low 0x1000 and high 0x1 join to 0x100001000.
  auto join = [](std::uint32_t low, std::uint32_t high) { return std::uint64_t{low} | (std::uint64_t{high} << 32); };
  sets.effective = join(data[0].effective, data[1].effective);
  sets.permitted = join(data[0].permitted, data[1].permitted);
  sets.inheritable = join(data[0].inheritable, data[1].inheritable);
  return sets;
}

Status capset_self(std::uint64_t effective, std::uint64_t permitted, std::uint64_t inheritable) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  data[0].effective = static_cast<std::uint32_t>(effective);
  data[1].effective = static_cast<std::uint32_t>(effective >> 32);
  data[0].permitted = static_cast<std::uint32_t>(permitted);
  data[1].permitted = static_cast<std::uint32_t>(permitted >> 32);
  data[0].inheritable = static_cast<std::uint32_t>(inheritable);
  data[1].inheritable = static_cast<std::uint32_t>(inheritable >> 32);
  if (::syscall(SYS_capset, &header, data) != 0) return AppError::other(os_text("capset", errno));
  return ok();
}

// Exactly `caps` as permitted, effective and inheritable, nothing ambient,
// then a check that the kernel agrees.
Status settle_exactly(std::uint64_t caps) {
  // Ambient is cleared first because the check below demands it to be zero.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) {
    return AppError::other(os_text("clearing the ambient capabilities", errno));
  }
  if (auto set = capset_self(caps, caps, caps); !set) return set;
  auto now = current_capabilities();
  if (!now) return now.error();
  // Any difference, including a leftover ambient bit, is an error rather than a partial result.
  if (now->effective != caps || now->permitted != caps || now->inheritable != caps || now->ambient != 0) {
    return AppError::other("the capabilities did not settle as asked");
  }
  return ok();
}

}  // namespace

std::optional<UserRecord> lookup_user(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may give -1 for no fixed limit, so 16384 bytes is the start, doubled on each ERANGE up
  // to 1 MiB.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = 0;
  while ((rc = ::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found)) == ERANGE && buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  // A return of 0 with found null means no such user.
  if (rc != 0 || found == nullptr || pw.pw_name == nullptr) return std::nullopt;
  UserRecord user;
  user.uid = pw.pw_uid;
  user.gid = pw.pw_gid;
  user.name = pw.pw_name;
  user.home = pw.pw_dir ? pw.pw_dir : "";
  user.shell = pw.pw_shell ? pw.pw_shell : "";
  int count = 32;
  user.groups.resize(static_cast<std::size_t>(count));
  // getgrouplist returns -1 when the array is too small and writes the needed count into count;
  // the loop grows to it, up to 65536 groups.
  while (::getgrouplist(user.name.c_str(), user.gid, user.groups.data(), &count) < 0) {
    if (count > 65536) return std::nullopt;
    user.groups.resize(static_cast<std::size_t>(count));
  }
  // Shrinks to the count actually filled in.
  user.groups.resize(static_cast<std::size_t>(count));
  return user;
}

std::optional<UserRecord> invoking_user(const Getenv& getenv, uid_t euid, const LookupUser& lookup) {
  // Only a root process looks. PKEXEC_UID is tried before SUDO_UID, and a value is skipped if it
  // does not parse, is 0, or looks up to another uid; for example PKEXEC_UID="abc" is skipped and
  // SUDO_UID="1000" is used.
  if (euid != 0) return std::nullopt;
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    auto text = getenv(name);
    if (!text) continue;
    auto uid = parse_uid(*text);
    if (!uid || *uid == 0) continue;
    auto user = lookup(*uid);
    if (!user || user->uid != *uid) continue;
    return user;
  }
  return std::nullopt;
}

CapabilitySets parse_status_capabilities(std::string_view proc_status) {
  CapabilitySets sets;
  std::istringstream in{std::string(proc_status)};
  std::string line;
  // Parses hex after leading spaces and tabs; unparsable text counts as 0.
  auto read = [](const std::string& hex) -> std::uint64_t {
    std::uint64_t bits = 0;
    std::size_t start = hex.find_first_not_of(" \t");
    if (start == std::string::npos) return 0;
    auto [end, ec] = std::from_chars(hex.data() + start, hex.data() + hex.size(), bits, 16);
    return ec == std::errc() ? bits : 0;
  };
  while (std::getline(in, line)) {
    // substr(7) drops the 7-character label, so "CapEff:\t0000000000003000" gives 0x3000; missing
    // lines leave their set at its default.
    if (line.rfind("CapEff:", 0) == 0) sets.effective = read(line.substr(7));
    else if (line.rfind("CapPrm:", 0) == 0) sets.permitted = read(line.substr(7));
    else if (line.rfind("CapInh:", 0) == 0) sets.inheritable = read(line.substr(7));
    else if (line.rfind("CapAmb:", 0) == 0) sets.ambient = read(line.substr(7));
  }
  return sets;
}

Result<CapabilitySets> current_capabilities() {
  auto sets = capget_self();
  if (!sets) return sets;
  std::uint64_t ambient = 0;
  for (int cap = 0; cap < 64; ++cap) {
    // A negative answer for a capability number the kernel does not know ends the probe.
    int is_set = ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0);
    if (is_set < 0) break;  // past the kernel's last capability
    if (is_set == 1) ambient |= bit(cap);
  }
  sets->ambient = ambient;
  return sets;
}

// Takes NET_RAW out of the effective set for the test, tries SO_BINDTODEVICE on "lo" with a UDP
// socket, and then puts the sets back.
bool bind_to_device_works_without_net_raw() {
  auto before = capget_self();
  bool lowered = false;
  if (before && (before->effective & bit(kCapNetRaw))) {
    lowered = static_cast<bool>(
        capset_self(before->effective & ~bit(kCapNetRaw), before->permitted, before->inheritable));
  }
  bool works = false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    const char device[] = "lo";
    // sizeof includes the terminating null, so 3 bytes are passed.
    works = ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, sizeof(device)) == 0;
    ::close(fd);
  }
  // Restores only when lowering succeeded; lowered implies before holds a value.
  if (lowered) (void)capset_self(before->effective, before->permitted, before->inheritable);
  return works;
}

std::uint64_t needed_capabilities(const std::function<bool()>& bind_works_without_net_raw) {
  // An empty callback runs the real probe, and a given one replaces it. NET_ADMIN is always
  // needed, and NET_RAW only when binding fails without it.
  bool without = bind_works_without_net_raw ? bind_works_without_net_raw() : bind_to_device_works_without_net_raw();
  return bit(kCapNetAdmin) | (without ? 0 : bit(kCapNetRaw));
}

// Ids change for every thread (the C library passes them on), capabilities
// only for the calling one; a library may have started a thread before
// main (JavaScriptCore does). Such a thread lost its capabilities with the
// uid change, since it did not keep them; this checks that no thread holds
// another uid or more than `caps`.
Status no_thread_holds_more(uid_t uid, std::uint64_t caps) {
  std::error_code ec;
  // The error_code form reports a failing directory read after the loop instead of throwing.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::stringstream text;
    text << in.rdbuf();
    const std::string status = text.str();
    if (status.find("\nUid:") == std::string::npos) continue;  // the thread ended while being read
    auto sets = parse_status_capabilities(status);
    const std::string ids = std::to_string(uid);
    // The uid must appear four times, real, effective, saved and filesystem, tab-separated; for
    // uid 1000 the line is "\nUid:\t1000\t1000\t1000\t1000\n".
    const std::string uid_line = "\nUid:\t" + ids + "\t" + ids + "\t" + ids + "\t" + ids + "\n";
    // Any permitted, effective or ambient bit outside caps fails the check; inheritable bits are
    // not checked here.
    if (status.find(uid_line) == std::string::npos || ((sets.permitted | sets.effective | sets.ambient) & ~caps)) {
      return AppError::other("thread " + task.path().filename().string() + " kept other rights");
    }
  }
  if (ec) return AppError::other(os_text("reading /proc/self/task", ec.value()));
  return ok();
}

Status become_user(const UserRecord& user, std::uint64_t caps) {
  if (user.uid == 0) return AppError::other("refusing to act for root");
  // Keep-caps lets permitted capabilities survive the change from uid 0 to a nonzero uid. Groups
  // and gid are set before the uid because the uid change removes the rights those calls need.
  if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return AppError::other(os_text("keeping the capabilities", errno));
  if (::setgroups(user.groups.size(), user.groups.data()) != 0) return AppError::other(os_text("setgroups", errno));
  if (::setresgid(user.gid, user.gid, user.gid) != 0) return AppError::other(os_text("setresgid", errno));
  if (::setresuid(user.uid, user.uid, user.uid) != 0) return AppError::other(os_text("setresuid", errno));
  (void)::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
  if (auto settled = settle_exactly(caps); !settled) return settled;

  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (::getresuid(&ruid, &euid, &suid) != 0 || ruid != user.uid || euid != user.uid || suid != user.uid ||
      ::getresgid(&rgid, &egid, &sgid) != 0 || rgid != user.gid || egid != user.gid || sgid != user.gid) {
    return AppError::other("the user and group ids did not change as asked");
  }
  // Either call succeeding means root is still within reach, which is reported as an error.
  if (::setuid(0) == 0 || ::seteuid(0) == 0) return AppError::other("root could be regained after the change");
  return no_thread_holds_more(user.uid, caps);
}

Status keep_only(std::uint64_t caps) {
  auto now = capget_self();
  if (!now) return now.error();
  // Every wanted bit must already be permitted, since capset cannot add to the permitted set.
  if ((now->permitted & caps) != caps) return AppError::other("the network capabilities are not held");
  return settle_exactly(caps);
}

Status raise_ambient(std::uint64_t caps) {
  for (int cap = 0; cap < 64; ++cap) {
    if (!(caps & bit(cap))) continue;
    // The kernel raises an ambient capability only if it is both permitted and inheritable; the
    // first failure stops the loop and names the capability number.
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) {
      return AppError::other(os_text(("raising ambient capability " + std::to_string(cap)).c_str(), errno));
    }
  }
  return ok();
}

bool gets_network_capabilities(std::string_view program) {
  auto slash = program.rfind('/');
  // Compares the base name only, so "/usr/sbin/ip" matches "ip".
  auto name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  return name == "ip" || name == "nft" || name == "resolvectl";
}

AmbientForChild::AmbientForChild(std::string_view program) {
  if (gets_network_capabilities(program)) raise();
}

AmbientForChild::AmbientForChild(OwnHelper) { raise(); }

void AmbientForChild::raise() {
  // As euid 0 nothing is raised, and raised_ stays false, so the destructor clears nothing.
  if (::geteuid() == 0) return;
  auto now = capget_self();
  if (!now) return;
  // Only NET_ADMIN and NET_RAW held in both the permitted and inheritable sets are raised.
  const std::uint64_t caps = now->permitted & now->inheritable & (bit(kCapNetAdmin) | bit(kCapNetRaw));
  if (caps == 0) return;
  // raised_ is set before raising, so the destructor clears ambient even after a partial raise.
  raised_ = true;
  (void)raise_ambient(caps);
}

AmbientForChild::~AmbientForChild() {
  // Clears every ambient capability, not just the ones raised here.
  if (raised_) (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
}

void adopt_user_environment(const UserRecord& user) {
  if (!user.home.empty()) ::setenv("HOME", user.home.c_str(), 1);
  ::setenv("USER", user.name.c_str(), 1);
  ::setenv("LOGNAME", user.name.c_str(), 1);
  if (!user.shell.empty()) ::setenv("SHELL", user.shell.c_str(), 1);
  // XDG_RUNTIME_DIR is set only when it is unset and /run/user/UID is a real directory (lstat, so
  // not a link) owned by that user.
  if (std::getenv("XDG_RUNTIME_DIR") == nullptr) {
    const std::string runtime = "/run/user/" + std::to_string(user.uid);
    struct stat st {};
    if (::lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user.uid) {
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
  }
}

}  // namespace quorvel::platform::linux_privilege
