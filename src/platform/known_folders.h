// KnownFolders: the per-user folders the program keeps its files in, and
// the system temporary folder.
//
//   auto folders = platform::make_known_folders();
//   Result<std::filesystem::path> roaming = folders->roaming_app_data();   // JSON files live below
//   Status made = folders->create_directories(*roaming / "quorvel");
//
// Windows: FOLDERID_RoamingAppData / FOLDERID_LocalAppData of the process's
// user and GetTempPathW. Linux: $XDG_CONFIG_HOME (default ~/.config) and
// $XDG_DATA_HOME (default ~/.local/share), $TMPDIR or /tmp,
// $XDG_RUNTIME_DIR (default /run/user/<uid> when it exists) and
// $XDG_CACHE_HOME (default ~/.cache). The program
// itself gives up root at start-up (settle_privileges) and then simply is the
// user, so the two steps below are plain calls for it. A process that still
// runs as root for a user (PKEXEC_UID or SUDO_UID set, without giving up
// root) uses the invoking user's home instead of root's and hands what it
// creates there to that user, so the folders stay the user's own; work on
// those folders runs with the user's file-system rights (as_user).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "util/result.h"

namespace quorvel::platform {

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;

  // The base folders; the error text is the OS's reason.
  virtual Result<std::filesystem::path> roaming_app_data() = 0;
  virtual Result<std::filesystem::path> local_app_data() = 0;
  virtual Result<std::filesystem::path> temp_dir() = 0;
  // The user's runtime folder: private to the user, on another file system
  // than the home folder where the platform has one, emptied at log-out or
  // restart. None unless the platform has such a folder.
  virtual Result<std::filesystem::path> runtime_dir() { return AppError::other("no runtime folder"); }
  // The user's cache folder, for files that may be lost. None unless the
  // platform has one.
  virtual Result<std::filesystem::path> cache_dir() { return AppError::other("no cache folder"); }

  // Creates `dir` and any missing parents (an existing folder is success).
  // The error text is the OS's reason.
  virtual Status create_directories(const std::filesystem::path& dir) = 0;
  // Gives a file or folder the program made below a user folder to the
  // user the program acts for (a no-op unless it runs elevated for another
  // user). The error text is the OS's reason.
  virtual Status hand_to_user(const std::filesystem::path& path) = 0;
  // Runs `fn` on the calling thread with the file-system rights of the user
  // the program acts for, so that every path below that user's folders is
  // judged as it would be for them (a link they put there cannot lead a
  // write where they may not). A plain call unless the program runs
  // elevated for another user; fails without running `fn` when the rights
  // cannot be taken on. `fn` must not hand the thread to other work.
  virtual Status as_user(const std::function<Status()>& fn) { return fn(); }
};

// The known folders of this platform.
std::shared_ptr<KnownFolders> make_known_folders();

}  // namespace quorvel::platform
