#include "app/user_files.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "util/atomic_file.h"
#include "util/json.h"
#include "util/log.h"

namespace quorvel::app {
namespace {

constexpr const char* kFolderName = "quorvel";

const log::Logger kLog{"quorvel_client_lib"};

}  // namespace

UserFiles::UserFiles(std::shared_ptr<platform::KnownFolders> folders) : folders_(std::move(folders)) {}

Result<std::filesystem::path> UserFiles::app_data_dir() const {
  auto base = folders_->roaming_app_data();
  if (!base) return AppError::other("Cannot find app data directory");
  std::filesystem::path dir = *base / kFolderName;
  Status made = ok();
  if (auto acted = folders_->as_user([&] {
        made = folders_->create_directories(dir);
        return ok();
      });
      !acted) {
    made = acted;
  }
  if (!made) return AppError::other(fmt::format("Cannot create data directory: {}", made.error().text()));
  return dir;
}

namespace {

// Loads and saves run with the rights of the user the files belong to
// (KnownFolders::as_user), never with more.
template <typename T, typename Parse>
T load(const UserFiles& files, platform::KnownFolders& folders, const char* name, Parse parse) {
  T out{};
  (void)folders.as_user([&] {
    auto dir = files.app_data_dir();
    if (!dir) return ok();
    auto text = read_whole_file(*dir / name);
    if (!text) return ok();
    auto value = parse(*text);
    if (value) out = std::move(*value);
    return ok();
  });
  return out;
}

// A file that no longer reads (edited by hand, saved with a byte-order
// mark, damaged) loaded as the empty value; the save about to replace it
// first keeps its bytes as "<name>.unreadable", so the user's data is not
// lost without a trace. Runs under the file's write lock, before the rename.
Status keep_unreadable(const std::filesystem::path& target, bool (*readable)(std::string_view)) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Only a regular file of its own: a link is replaced, not written through.
  if (!fs::is_regular_file(fs::symlink_status(target, ec))) return ok();
  auto text = read_whole_file(target);
  if (text && (text->empty() || readable(*text))) return ok();
  const fs::path kept = target.parent_path() / (target.filename().string() + ".unreadable");
  fs::remove(kept, ec);
  ec.clear();
  // A second name for the same file, never a copy: neither follows a link
  // that may have been put in the file's place meanwhile, and the kept file
  // keeps its owner. Without hard links the file is moved aside; the new
  // content follows at once.
  fs::create_hard_link(target, kept, ec);
  if (ec) {
    ec.clear();
    fs::rename(target, kept, ec);
    if (ec) return AppError::other(ec.message());
  }
  kLog.warn("Kept an unreadable file before replacing it",
            {{"file", target.filename().string()}, {"copy", kept.string()}});
  return ok();
}

bool recents_read(std::string_view text) { return static_cast<bool>(parse_recents(text)); }
bool favorites_read(std::string_view text) { return static_cast<bool>(parse_favorites(text)); }
bool preferences_read(std::string_view text) { return static_cast<bool>(parse_preferences(text)); }

Status save_value(const UserFiles& files, platform::KnownFolders& folders, const char* name,
                  const nlohmann::ordered_json& value, bool (*readable)(std::string_view)) {
  auto dir = files.app_data_dir();
  if (!dir) return dir.error();
  auto text = json::write_pretty(value);
  if (!text) return AppError::other(fmt::format("Cannot serialize {}: {}", name, text.error().text()));
  const std::filesystem::path target = *dir / name;
  Status written = ok();
  if (auto acted = folders.as_user([&] {
        written = write_file_atomically(target, *text, [&](const std::filesystem::path& temp) -> Status {
          if (auto kept = keep_unreadable(target, readable); !kept) return kept;
          return folders.hand_to_user(temp);
        });
        return ok();
      });
      !acted) {
    written = acted;
  }
  if (!written) return AppError::other(fmt::format("Cannot write {}: {}", name, written.error().text()));
  return ok();
}

}  // namespace

std::vector<RecentConnection> UserFiles::load_recents() const {
  return load<std::vector<RecentConnection>>(*this, *folders_, kRecentsFile, parse_recents);
}
Status UserFiles::save_recents(const std::vector<RecentConnection>& recents) const {
  return save_value(*this, *folders_, kRecentsFile, recents_to_json(recents), recents_read);
}
std::vector<Uuid> UserFiles::load_favorites() const {
  auto readable = [](std::string_view text) -> Result<std::vector<Uuid>> { return readable_favorites(text); };
  return load<std::vector<Uuid>>(*this, *folders_, kFavoritesFile, readable);
}
Status UserFiles::save_favorites(const std::vector<Uuid>& favorites) const {
  return save_value(*this, *folders_, kFavoritesFile, favorites_to_json(favorites), favorites_read);
}
AppPreferences UserFiles::load_preferences() const {
  return load<AppPreferences>(*this, *folders_, kPreferencesFile, parse_preferences);
}
Status UserFiles::save_preferences(const AppPreferences& prefs) const {
  return save_value(*this, *folders_, kPreferencesFile, to_json(prefs), preferences_read);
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
