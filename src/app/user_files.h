// The per-user data folder and its three JSON files: "recents.json",
// "favorites.json" and "preferences.json" in the roaming folder "quorvel".
//
//   AppPreferences prefs = load_preferences_file();        // never fails
//   prefs.bonding_mode = "Speed";
//   if (auto s = save_preferences_file(prefs); !s) return s.error();
//
// Loading never fails: a missing folder or file, a read error or content
// that does not read as the file's type gives the empty list or the default
// preferences, silently; of a damaged favourites list (an entry that is not
// a server id) the entries that read are kept. Saving writes the pretty JSON form (two-space
// indent, no final newline) and fails with AppError::Other "Cannot find
// app data directory", "Cannot create data directory: {}", "Cannot
// serialize {}: {}" or "Cannot write {}: {}" (bare file name, reason).
// Saves replace the file atomically and one at a time per file, so a
// concurrent load or a crash sees the old or the new content, never a torn
// one (which would read as defaults and could be saved back over the real
// data). A save that replaces a file which does not read keeps the old
// bytes as "<name>.unreadable" beside it first. Nothing is cached: the
// folder is looked up, and created when missing, on every call. Run
// elevated for another user, the files are read and written with that
// user's rights. The functions block; they are quick file operations.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "app/user_records.h"
#include "platform/known_folders.h"
#include "util/result.h"

namespace quorvel::app {

// The files' names in the per-user folder.
inline constexpr const char* kRecentsFile = "recents.json";
inline constexpr const char* kFavoritesFile = "favorites.json";
inline constexpr const char* kPreferencesFile = "preferences.json";

// The files of one set of known folders (the platform's, or a test's).
class UserFiles {
 public:
  explicit UserFiles(std::shared_ptr<platform::KnownFolders> folders);

  Result<std::filesystem::path> app_data_dir() const;

  std::vector<RecentConnection> load_recents() const;
  Status save_recents(const std::vector<RecentConnection>& recents) const;
  std::vector<Uuid> load_favorites() const;
  Status save_favorites(const std::vector<Uuid>& favorites) const;
  AppPreferences load_preferences() const;
  Status save_preferences(const AppPreferences& prefs) const;

 private:
  std::shared_ptr<platform::KnownFolders> folders_;
};

// The same operations on the platform's known folders.
Result<std::filesystem::path> app_data_dir();
std::vector<RecentConnection> load_recents_file();
Status save_recents_file(const std::vector<RecentConnection>& recents);
std::vector<Uuid> load_favorites_file();
Status save_favorites_file(const std::vector<Uuid>& favorites);
AppPreferences load_preferences_file();
Status save_preferences_file(const AppPreferences& prefs);

}  // namespace quorvel::app
