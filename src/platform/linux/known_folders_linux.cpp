#include "platform/linux/known_folders_linux.h"

#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/linux/users_own_folder_linux.h"
#include "util/log.h"

namespace quorvel::platform {
namespace {

std::string os_text(int error) { return std::system_category().message(error); }

const log::Logger kLog{"quorvel_client_lib::platform::known_folders"};

// True when the folder `variable` names may be used; a refusal is logged,
// as the XDG base-directory rules ask, and the caller takes the next place.
bool usable(const char* variable, const std::filesystem::path& folder, uid_t user, FolderRule rule) {
  auto why = folder_refusal(folder, user, rule);
  if (!why) return true;
  kLog.warn("A folder named by the environment is not the user's own; the next place is used",
            {{"variable", variable}, {"folder", folder.string()}, {"reason", *why}});
  return false;
}

std::optional<uid_t> parse_uid(const std::string& text) {
  uid_t uid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return uid;
}

}  // namespace

LinuxKnownFoldersDeps linux_system_deps() {
  LinuxKnownFoldersDeps deps;
  deps.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  deps.euid = ::geteuid();
  deps.home_of = [](uid_t uid) -> std::optional<std::pair<std::string, gid_t>> {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    while (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') return std::nullopt;
    return std::make_pair(std::string(pw.pw_dir), pw.pw_gid);
  };
  return deps;
}

LinuxKnownFolders::LinuxKnownFolders(LinuxKnownFoldersDeps deps) : deps_(std::move(deps)) {}

std::optional<LinuxKnownFolders::InvokingUser> LinuxKnownFolders::invoking_user() const {
  if (deps_.euid != 0) return std::nullopt;
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    auto text = deps_.getenv(name);
    if (!text) continue;
    auto uid = parse_uid(*text);
    if (!uid || *uid == 0) continue;
    auto home = deps_.home_of(*uid);
    if (!home) continue;
    return InvokingUser{*uid, home->second, home->first};
  }
  return std::nullopt;
}

Result<std::filesystem::path> LinuxKnownFolders::base(const char* xdg_variable, const char* default_below_home) {
  if (auto user = invoking_user()) {
    // Root's XDG variables describe root's session, not the user's.
    return std::filesystem::path(user->home) / default_below_home;
  }
  if (auto xdg = deps_.getenv(xdg_variable); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    if (usable(xdg_variable, *xdg, deps_.euid, FolderRule::users_own)) return std::filesystem::path(*xdg);
  }
  auto home = deps_.getenv("HOME");
  if (home && !home->empty() && (*home)[0] == '/') {
    const auto below = std::filesystem::path(*home) / default_below_home;
    if (usable("HOME", below, deps_.euid, FolderRule::users_own)) return below;
  }
  // The password database's home is the system's own record of the user,
  // not a name the environment gave.
  if (auto own = deps_.home_of(deps_.euid)) return std::filesystem::path(own->first) / default_below_home;
  return AppError::other("no home folder");
}

Result<std::filesystem::path> LinuxKnownFolders::roaming_app_data() { return base("XDG_CONFIG_HOME", ".config"); }

Result<std::filesystem::path> LinuxKnownFolders::local_app_data() { return base("XDG_DATA_HOME", ".local/share"); }

Result<std::filesystem::path> LinuxKnownFolders::cache_dir() { return base("XDG_CACHE_HOME", ".cache"); }

Result<std::filesystem::path> LinuxKnownFolders::temp_dir() {
  auto tmp = deps_.getenv("TMPDIR");
  if (tmp && !tmp->empty()) {
    const uid_t user = invoking_user() ? invoking_user()->uid : deps_.euid;
    if (usable("TMPDIR", *tmp, user, FolderRule::temporary)) return std::filesystem::path(*tmp);
  }
  return std::filesystem::path("/tmp");
}

Result<std::filesystem::path> LinuxKnownFolders::runtime_dir() {
  // Root's variable names root's session folder, not the invoking user's.
  const auto user = invoking_user();
  const uid_t uid = user ? user->uid : deps_.euid;
  if (auto xdg = deps_.getenv("XDG_RUNTIME_DIR"); !user && xdg && !xdg->empty() && (*xdg)[0] == '/') {
    if (usable("XDG_RUNTIME_DIR", *xdg, uid, FolderRule::runtime)) return std::filesystem::path(*xdg);
  }
  // The folder the login manager makes for the user's session.
  const std::filesystem::path dir = "/run/user/" + std::to_string(uid);
  if (folder_refusal(dir, uid, FolderRule::runtime)) return AppError::other("no runtime folder");
  return dir;
}

Status LinuxKnownFolders::create_directories(const std::filesystem::path& dir) {
  // Walk down from the first missing ancestor so that each folder made here
  // can be handed to the user.
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) return AppError::other(os_text(errno));
    if (auto handed = hand_to_user(*it); !handed) return handed;
  }
  if (!std::filesystem::is_directory(dir, ec)) return AppError::other(os_text(ENOTDIR));
  return ok();
}

Status LinuxKnownFolders::hand_to_user(const std::filesystem::path& path) {
  auto user = invoking_user();
  if (!user) return ok();
  if (::lchown(path.c_str(), user->uid, user->gid) != 0) return AppError::other(os_text(errno));
  return ok();
}

Status LinuxKnownFolders::as_user(const std::function<Status()>& fn) {
  auto user = invoking_user();
  if (!user) return fn();
  // The file-system ids are per thread (the calls do not reach the other
  // threads) and drop root's file capabilities while they differ from 0.
  // Each call returns the previous id; asking for -1 reads the current one.
  const auto old_gid = static_cast<gid_t>(::setfsgid(user->gid));
  if (static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != user->gid) {
    ::setfsgid(old_gid);
    return AppError::other("cannot act for user " + std::to_string(user->uid));
  }
  const auto old_uid = static_cast<uid_t>(::setfsuid(user->uid));
  if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != user->uid) {
    ::setfsuid(old_uid);
    ::setfsgid(old_gid);
    return AppError::other("cannot act for user " + std::to_string(user->uid));
  }
  struct Restore {
    uid_t uid;
    gid_t gid;
    ~Restore() {
      ::setfsuid(uid);
      ::setfsgid(gid);
    }
  } restore{old_uid, old_gid};
  return fn();
}

std::shared_ptr<KnownFolders> make_known_folders() {
  return std::make_shared<LinuxKnownFolders>(linux_system_deps());
}

}  // namespace quorvel::platform
