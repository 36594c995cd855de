// KnownFolders: the per-user folders the program keeps its files in, and
// the system temporary folder.
//
//   auto folders = platform::make_known_folders();
//   Result<std::filesystem::path> roaming = folders->roaming_app_data();   // JSON files live below
//   Status made = folders->create_directories(*roaming / "quorvel");
//
// Windows: FOLDERID_RoamingAppData / FOLDERID_LocalAppData of the process's
// user and GetTempPathW. Linux: $XDG_CONFIG_HOME (default ~/.config) and
// $XDG_DATA_HOME (default ~/.local/share), $TMPDIR or /tmp. A process that
// runs as root after an elevation relaunch (PKEXEC_UID or SUDO_UID set) uses
// the invoking user's home instead of root's and hands what it creates
// there to that user, so the folders stay the user's own.
#pragma once

#include <filesystem>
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

  // Creates `dir` and any missing parents (an existing folder is success).
  // The error text is the OS's reason.
  virtual Status create_directories(const std::filesystem::path& dir) = 0;
  // Gives a file or folder the program made below a user folder to the
  // user the program acts for (a no-op unless it runs elevated for another
  // user). The error text is the OS's reason.
  virtual Status hand_to_user(const std::filesystem::path& path) = 0;
};

// The known folders of this platform.
std::shared_ptr<KnownFolders> make_known_folders();

}  // namespace quorvel::platform
