// The user's own temporary folder (GetTempPathW, through KnownFolders) is
// no other account's: the folder goes straight in it.
#include "platform/user_temp_folder.h"

#include <string>

namespace quorvel::platform {

Result<std::filesystem::path> user_temp_folder(KnownFolders& folders, std::string_view name) {
  auto temp = folders.temp_dir();
  if (!temp) return temp.error();
  auto folder = *temp / std::filesystem::path(std::u8string(name.begin(), name.end()));
  if (auto made = folders.create_directories(folder); !made) return made.error();
  return folder;
}

}  // namespace quorvel::platform
