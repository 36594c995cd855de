// A folder of the current user's own for files the program keeps a while
// outside its data folder (an update package being downloaded, the ad
// blocker's fallback data). A fixed name in the machine's shared temporary
// folder would belong to whichever account made it first, and would then
// refuse, or worse serve, every other account: the folder is the user's
// before anything is put in it.
//
//   auto folder = platform::user_temp_folder(*folders, "quorvel-updates");
//   if (!folder) return folder.error();        // the OS's reason
//
// Linux: `name` in the user's runtime folder ($XDG_RUNTIME_DIR), else in
// their cache folder ($XDG_CACHE_HOME, default ~/.cache), else `name`-<uid>
// in the shared temporary folder. The folder is made mode 0700, or an
// existing one is taken when it is a real folder (no link followed) of this
// user, narrowed to 0700. One that is not (another account's, a link, a
// file) is never used: in the shared folder it is replaced by a folder of
// the same name with a random ending (the one made before, if it is still
// the user's, so that every call names the same); in the user's own folders
// it is refused and the next place is tried. Windows: `name` in the user's
// own temporary folder (GetTempPathW), which no other account shares.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/known_folders.h"
#include "util/result.h"

namespace quorvel::platform {

Result<std::filesystem::path> user_temp_folder(KnownFolders& folders, std::string_view name);

// The private folder `name` in `parent` as above (Linux): made or taken when
// it is this user's own; otherwise refused, or replaced when `parent` is
// shared by every account. A relative or empty `parent` is refused.
Result<std::filesystem::path> private_folder_in(const std::filesystem::path& parent, std::string_view name,
                                                bool parent_shared);

}  // namespace quorvel::platform
