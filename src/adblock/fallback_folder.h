// The ad-block service's fallback data folder, used when the service cannot
// be built on its normal folder. It will hold the service's private key, so
// it is a folder of the user's own (platform::user_temp_folder): on Linux
// "quorvel-fallback" in the user's runtime or cache folder, else
// "quorvel-fallback-<uid>" in the shared temporary folder, 0700, never an
// entry another account prepared.
//
//   auto folder = adblock::prepare_fallback_folder(*known_folders);
//   if (!folder) ...                      // start-up stops
//   AdblockService::create(*folder);
#pragma once

#include <filesystem>

#include "platform/known_folders.h"
#include "util/result.h"

namespace quorvel::adblock {

inline constexpr const char* kFallbackFolderName = "quorvel-fallback";

Result<std::filesystem::path> prepare_fallback_folder(platform::KnownFolders& folders);

}  // namespace quorvel::adblock
