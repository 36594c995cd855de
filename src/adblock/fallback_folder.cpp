/*
 * Finds the service's fallback folder through platform::user_temp_folder and reports any refusal
 * as an "Unsafe fallback folder" error.
 */
#include "adblock/fallback_folder.h"

#include "platform/user_temp_folder.h"

namespace quorvel::adblock {

Result<std::filesystem::path> prepare_fallback_folder(platform::KnownFolders& folders) {
  auto folder = platform::user_temp_folder(folders, kFallbackFolderName);
  if (!folder) return AppError::other("Unsafe fallback folder: " + folder.error().text());
  return folder;
}

}  // namespace quorvel::adblock
