// ChangeRecord: the tunnel's OS changes (routes, adapter DNS, the adapter),
// written down in "tunnel-changes.json" in the per-user data folder before
// each is made and taken out once it is undone. A run that dies while
// connected (killed, crashed, power lost) leaves its entries behind; the next
// start, and every connect, undoes them, so no host route or DNS setting of a
// dead tunnel stays.
//
//   auto record = std::make_shared<ChangeRecord>(platform::make_known_folders());
//   network.set_journal(record);                 // routes and DNS are recorded
//   ...
//   undo_recorded_changes(network, *record);     // what earlier runs left
//
// Entries carry the recording process's token, so a connect undoes only what
// other runs left, never what a tunnel of this process still holds. The
// file is replaced atomically and read fresh on each call, so several
// ChangeRecord objects of one process stay consistent. A record that cannot
// be written only warns: the change is still undone on disconnect.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/known_folders.h"
#include "platform/network_config.h"
#include "util/result.h"

namespace quorvel::tunnel {

inline constexpr char kChangeRecordFile[] = "tunnel-changes.json";

class ChangeRecord final : public platform::ChangeJournal {
 public:
  struct Entry {
    std::string owner;  // the token of the process that made the change
    platform::NetworkChange change;
    bool operator==(const Entry&) const = default;
  };

  explicit ChangeRecord(std::shared_ptr<platform::KnownFolders> folders);

  void recording(const platform::NetworkChange& change) override;
  void removed(const platform::NetworkChange& change) override;

  // What the file lists now; empty when it is missing or unreadable.
  std::vector<Entry> load() const;
  // Takes one entry out (of any owner).
  void remove_entry(const Entry& entry);

  // This process's token.
  static const std::string& own_token();

 private:
  Result<std::filesystem::path> file() const;
  std::vector<Entry> load_locked() const;
  void save_locked(const std::vector<Entry>& entries);

  std::shared_ptr<platform::KnownFolders> folders_;
  mutable std::mutex mutex_;
};

// Undoes, newest first, what earlier runs recorded and did not undo, and
// takes each undone entry out of the record; an entry whose undo cannot run
// now stays for the next try. Entries of this process are left alone.
// Returns how many entries were undone. Blocks (runs OS commands).
std::size_t undo_recorded_changes(platform::NetworkConfig& network, ChangeRecord& record);

// The same on this platform's per-user data folder and network
// configuration of the adapter "Quorvel": for the program's start-up, before
// anything else touches the network.
std::size_t undo_recorded_changes();

}  // namespace quorvel::tunnel
