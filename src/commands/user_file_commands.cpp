#include "commands/user_file_commands.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <utility>
#include <vector>

#include "app/user_files.h"
#include "app/user_records.h"
#include "commands/user_file_saves.h"
#include "util/blocking.h"

namespace quorvel::commands {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

std::shared_ptr<platform::KnownFolders> folders_of(CommandCall& call) { return call.core.platform().folders; }

// A load answers the file's document serialised anew, or the empty value
// (also without known folders: there is no file to read then).
template <typename Load>
asio::awaitable<app::CommandResult> load_document(CommandCall& call, Json empty, Load load) {
  auto folders = folders_of(call);
  if (!folders) co_return empty;
  auto read = [folders, load] { return Json(load(app::UserFiles(folders))); };
  co_return co_await run_blocking(BlockingKind::Files, std::move(read));
}

// A save takes the file's turn and writes the whole document, unless a save
// sent after it has already written its own (user_file_saves.h); null, or
// the file layer's text.
template <typename Save>
asio::awaitable<app::CommandResult> save_document(CommandCall& call, const char* file, PartList parts, Save save) {
  auto folders = folders_of(call);
  if (!folders) co_return AppError::other("Cannot find app data directory");
  auto& order = *call.core.arrival_order();
  Status saved = co_await save_in_order(order, call.arrival, folders, file, std::move(parts), std::move(save));
  if (!saved) co_return std::move(saved).error();
  co_return Json(nullptr);
}

asio::awaitable<app::CommandResult> load_favorites(CommandCall& call) {
  auto load = [](const app::UserFiles& files) { return app::favorites_to_json(files.load_favorites()); };
  Json empty = Json::array();
  co_return co_await load_document(call, std::move(empty), load);
}

asio::awaitable<app::CommandResult> load_recents(CommandCall& call) {
  auto load = [](const app::UserFiles& files) { return app::recents_to_json(files.load_recents()); };
  Json empty = Json::array();
  co_return co_await load_document(call, std::move(empty), load);
}

asio::awaitable<app::CommandResult> load_preferences(CommandCall& call) {
  auto load = [](const app::UserFiles& files) { return app::to_json(files.load_preferences()); };
  Json defaults = app::to_json(app::AppPreferences{});
  co_return co_await load_document(call, std::move(defaults), load);
}

asio::awaitable<app::CommandResult> save_favorites(CommandCall& call) {
  auto ids = call.args.record<std::vector<Uuid>>("serverIds", app::favorites_from_json);
  if (!ids) co_return ids.error();
  PartList whole{kWholeDocument};
  auto save = [ids = std::move(*ids)](const app::UserFiles& files, const PartList&) {
    return files.save_favorites(ids);
  };
  co_return co_await save_document(call, app::kFavoritesFile, whole, std::move(save));
}

asio::awaitable<app::CommandResult> save_recents(CommandCall& call) {
  auto recents = call.args.record<std::vector<app::RecentConnection>>("recents", app::recents_from_json);
  if (!recents) co_return recents.error();
  // Every entry is read (one that does not read refuses the whole list),
  // the first ones are kept: the page lists the newest first.
  if (recents->size() > app::kMaxRecentConnections) recents->resize(app::kMaxRecentConnections);
  PartList whole{kWholeDocument};
  auto save = [recents = std::move(*recents)](const app::UserFiles& files, const PartList&) {
    return files.save_recents(recents);
  };
  co_return co_await save_document(call, app::kRecentsFile, whole, std::move(save));
}

asio::awaitable<app::CommandResult> save_preferences(CommandCall& call) {
  auto prefs = call.args.record<app::AppPreferences>("prefs", app::preferences_from_json);
  if (!prefs) co_return prefs.error();
  PartList parts{kWholeDocument, kBondingModePart};
  // A bonding mode set after this save was sent stays; the rest of the
  // document is this one's.
  auto save = [prefs = std::move(*prefs)](const app::UserFiles& files, const PartList& overtaken) {
    app::AppPreferences saved = prefs;
    if (holds(overtaken, kBondingModePart)) saved.bonding_mode = files.load_preferences().bonding_mode;
    return files.save_preferences(saved);
  };
  co_return co_await save_document(call, app::kPreferencesFile, parts, std::move(save));
}

}  // namespace

void register_user_file_commands(CommandTable& table) {
  table.add("load_favorites", &load_favorites);
  table.add("save_favorites", &save_favorites);
  table.add("load_recents", &load_recents);
  table.add("save_recents", &save_recents);
  table.add("load_preferences", &load_preferences);
  table.add("save_preferences", &save_preferences);
}

}  // namespace quorvel::commands
