// The ad-block service's fallback data folder: "quorvel-fallback" in the
// system temporary folder, used when the service cannot be built on its
// normal folder. The temporary folder is shared by every user and the folder
// will hold the service's private key, so it is made owner-only and an entry
// someone else prepared is refused.
//
//   auto folder = adblock::prepare_fallback_folder(temp_dir);
//   if (!folder) ...                      // start-up stops
//   AdblockService::create(*folder);
#pragma once

#include <filesystem>

#include "util/result.h"

namespace quorvel::adblock {

inline constexpr const char* kFallbackFolderName = "quorvel-fallback";

// Creates `temp_folder`/"quorvel-fallback" with mode 0700, or accepts an
// existing one that is a real directory (not a symbolic link) owned by this
// process's effective user, whose mode it then narrows to 0700. A relative
// or empty `temp_folder` is refused, so the current folder is never used.
Result<std::filesystem::path> prepare_fallback_folder(const std::filesystem::path& temp_folder);

}  // namespace quorvel::adblock
