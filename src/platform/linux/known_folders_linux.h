// The Linux back end of KnownFolders, with its environment, effective user
// and password-database lookup injectable so tests can play an elevated
// relaunch without one. A folder the environment names ($XDG_CONFIG_HOME,
// $XDG_DATA_HOME, $XDG_CACHE_HOME, $HOME, $XDG_RUNTIME_DIR, $TMPDIR) is
// used only when it is the user's own and writable by no one else (the
// runtime folder: owned by the user, mode 0700; $TMPDIR may also be a
// shared temporary folder of the system, root's and sticky); otherwise the
// next place is taken: the folder below $HOME, then below the password
// database's home, /run/user/<uid>, /tmp (users_own_folder_linux.h).
//
//   LinuxKnownFolders folders({.getenv = fake_env, .euid = 0, .home_of = fake_home});
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/known_folders.h"

namespace quorvel::platform {

struct LinuxKnownFoldersDeps {
  std::function<std::optional<std::string>(const char* name)> getenv;
  uid_t euid = 0;
  // Home folder and primary group of a user id.
  std::function<std::optional<std::pair<std::string, gid_t>>(uid_t)> home_of;
};

// The real environment, effective uid and password database.
LinuxKnownFoldersDeps linux_system_deps();

class LinuxKnownFolders : public KnownFolders {
 public:
  explicit LinuxKnownFolders(LinuxKnownFoldersDeps deps);

  Result<std::filesystem::path> roaming_app_data() override;
  Result<std::filesystem::path> local_app_data() override;
  Result<std::filesystem::path> temp_dir() override;
  Result<std::filesystem::path> runtime_dir() override;
  Result<std::filesystem::path> cache_dir() override;
  Status create_directories(const std::filesystem::path& dir) override;
  Status hand_to_user(const std::filesystem::path& path) override;
  // setfsuid/setfsgid of the invoking user for the calling thread only.
  Status as_user(const std::function<Status()>& fn) override;

  // The user the program acts for when it runs as root for someone else.
  struct InvokingUser {
    uid_t uid;
    gid_t gid;
    std::string home;
  };
  std::optional<InvokingUser> invoking_user() const;

 private:
  Result<std::filesystem::path> base(const char* xdg_variable, const char* default_below_home);
  LinuxKnownFoldersDeps deps_;
};

}  // namespace quorvel::platform
