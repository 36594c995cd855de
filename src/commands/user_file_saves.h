// Saving a per-user file in the order the commands were sent. Each file is
// a stored value of its own in the core's arrival order (app/arrival_order.h),
// named by its file name: saves of one file run one at a time, and a save
// that a save of the same file sent after it has overtaken writes nothing
// (its document is out of date). A command that changes one part of a file
// by reading and writing it back (the bonding mode in the preferences)
// takes the same turn, so neither it nor a save of the whole document
// undoes the other's change, and of each part the value sent last stays.
//
//   Status saved = co_await save_in_order(order, call.arrival, folders, app::kPreferencesFile,
//                                         {kWholeDocument, kBondingModePart},
//                                         [prefs](const app::UserFiles& files, const PartList& overtaken) {
//                                           return files.save_preferences(prefs);
//                                         });
#pragma once

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "app/arrival_order.h"
#include "app/user_files.h"
#include "platform/known_folders.h"
#include "util/blocking.h"
#include "util/result.h"

namespace quorvel::commands {

// The parts of a file a save sets: the document as a whole, or the one
// field that a command of its own also sets.
inline constexpr std::string_view kWholeDocument = "";
inline constexpr std::string_view kBondingModePart = "bonding_mode";

using PartList = std::vector<std::string_view>;

inline bool holds(const PartList& parts, std::string_view part) {
  return std::find(parts.begin(), parts.end(), part) != parts.end();
}

// Waits for the file's turn. Unless commands sent later have stored every
// part in `parts` already, runs `save(files, overtaken)` off the runtime's
// threads, where `overtaken` lists the parts they stored (the save keeps
// what the file holds for those); once it succeeds the other parts are this
// command's. Answers the save's failure, or success (also when overtaken).
template <typename Save>
boost::asio::awaitable<Status> save_in_order(app::ArrivalOrder& order, std::uint64_t arrival,
                                             std::shared_ptr<platform::KnownFolders> folders, std::string_view file,
                                             PartList parts, Save save) {
  auto turn = co_await order.turn(file, arrival);
  PartList mine, overtaken;
  for (auto part : parts) (turn.latest(part) ? mine : overtaken).push_back(part);
  if (mine.empty()) co_return ok();
  auto write = [folders = std::move(folders), save = std::move(save), overtaken] {
    return save(app::UserFiles(folders), overtaken);
  };
  Status saved = co_await run_blocking(BlockingKind::Files, std::move(write));
  if (!saved) co_return saved;
  for (auto part : mine) turn.took_effect(part);
  co_return ok();
}

}  // namespace quorvel::commands
