#include "app/user_files.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "util/atomic_file.h"
#include "util/json.h"

namespace quorvel::app {
namespace {

constexpr const char* kFolderName = "quorvel";
constexpr const char* kRecents = "recents.json";
constexpr const char* kFavorites = "favorites.json";
constexpr const char* kPreferences = "preferences.json";

}  // namespace

UserFiles::UserFiles(std::shared_ptr<platform::KnownFolders> folders) : folders_(std::move(folders)) {}

Result<std::filesystem::path> UserFiles::app_data_dir() const {
  auto base = folders_->roaming_app_data();
  if (!base) return AppError::other("Cannot find app data directory");
  std::filesystem::path dir = *base / kFolderName;
  if (auto made = folders_->create_directories(dir); !made) {
    return AppError::other(fmt::format("Cannot create data directory: {}", made.error().text()));
  }
  return dir;
}

namespace {

template <typename T, typename Parse>
T load(const UserFiles& files, const char* name, Parse parse) {
  auto dir = files.app_data_dir();
  if (!dir) return T{};
  auto text = read_whole_file(*dir / name);
  if (!text) return T{};
  auto value = parse(*text);
  if (!value) return T{};
  return std::move(*value);
}

Status save_value(const UserFiles& files, platform::KnownFolders& folders, const char* name,
                  const nlohmann::ordered_json& value) {
  auto dir = files.app_data_dir();
  if (!dir) return dir.error();
  auto text = json::write_pretty(value);
  if (!text) return AppError::other(fmt::format("Cannot serialize {}: {}", name, text.error().text()));
  auto written = write_file_atomically(*dir / name, *text,
                                       [&](const std::filesystem::path& temp) { return folders.hand_to_user(temp); });
  if (!written) return AppError::other(fmt::format("Cannot write {}: {}", name, written.error().text()));
  return ok();
}

}  // namespace

std::vector<RecentConnection> UserFiles::load_recents() const {
  return load<std::vector<RecentConnection>>(*this, kRecents, parse_recents);
}
Status UserFiles::save_recents(const std::vector<RecentConnection>& recents) const {
  return save_value(*this, *folders_, kRecents, recents_to_json(recents));
}
std::vector<Uuid> UserFiles::load_favorites() const {
  return load<std::vector<Uuid>>(*this, kFavorites, parse_favorites);
}
Status UserFiles::save_favorites(const std::vector<Uuid>& favorites) const {
  return save_value(*this, *folders_, kFavorites, favorites_to_json(favorites));
}
AppPreferences UserFiles::load_preferences() const {
  return load<AppPreferences>(*this, kPreferences, parse_preferences);
}
Status UserFiles::save_preferences(const AppPreferences& prefs) const {
  return save_value(*this, *folders_, kPreferences, to_json(prefs));
}

namespace {
const UserFiles& platform_files() {
  static const UserFiles files(platform::make_known_folders());
  return files;
}
}  // namespace

Result<std::filesystem::path> app_data_dir() { return platform_files().app_data_dir(); }
std::vector<RecentConnection> load_recents_file() { return platform_files().load_recents(); }
Status save_recents_file(const std::vector<RecentConnection>& recents) { return platform_files().save_recents(recents); }
std::vector<Uuid> load_favorites_file() { return platform_files().load_favorites(); }
Status save_favorites_file(const std::vector<Uuid>& favorites) { return platform_files().save_favorites(favorites); }
AppPreferences load_preferences_file() { return platform_files().load_preferences(); }
Status save_preferences_file(const AppPreferences& prefs) { return platform_files().save_preferences(prefs); }

}  // namespace quorvel::app
