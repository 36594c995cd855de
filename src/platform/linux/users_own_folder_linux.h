// Whether a folder named by the environment ($XDG_RUNTIME_DIR,
// $XDG_CACHE_HOME, $XDG_CONFIG_HOME, $XDG_DATA_HOME, $HOME, $TMPDIR) is the
// user's own. The environment can name any folder, another account's
// included; one that another account can write to (or rename entries in)
// lets that account swap what the program puts there for a link to its own
// folder. So a named folder is used only when it is the user's and
// writable by no one else, and the caller takes the next place otherwise.
// Every road from the environment to a folder the program uses goes
// through folder_refusal (LinuxKnownFolders, the relaunch's session file,
// the NSS database, the settings tool run for an invoking user).
//
//   if (auto why = folder_refusal(*xdg_runtime, ::geteuid(), FolderRule::runtime)) {
//     // "it belongs to user 1001": not used; /run/user/<uid> is tried next
//   }
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::platform {

enum class FolderRule {
  // The XDG base-directory rule for the runtime folder: it exists, is owned
  // by the user, and its mode is 0700.
  runtime,
  // A folder of the user's files (cache, configuration, data, home): owned
  // by the user, writable by no one else. One not made yet is judged by the
  // nearest folder above it that exists, the only one that could let
  // another account make it first: owned by the user or root, writable by
  // no one else.
  users_own,
  // $TMPDIR: as users_own, or a shared temporary folder of the system
  // (root's, with the sticky bit, like /tmp), where the callers keep to
  // entries of their own (platform/user_temp_folder.h).
  temporary,
};

// Nothing when `folder` may be used for the account `user` under `rule`,
// else why not, in words. In every case the folder that lists `folder`
// must be one where no other account can rename or replace it: owned by
// the user or root, and writable by no one else unless it is sticky. Links
// are followed to judge the folder itself. A relative path is refused.
std::optional<std::string> folder_refusal(const std::filesystem::path& folder, uid_t user, FolderRule rule);

}  // namespace quorvel::platform
