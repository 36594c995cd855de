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
// ChangeRecord objects of one process stay consistent.
//
// Where the per-user folder cannot be written (full disk, no rights), the
// record goes to the user's runtime folder instead; each document carries a
// generation, so the newest of the two places is what counts, and a save
// that succeeds in the first place takes the second one's file away. A
// change that cannot be recorded in either place is refused by `record`
// (connect fails then, before it changes anything); the journal interface's
// `recording` only warns, the change is still undone on disconnect. A file
// that does not read in full is kept as "<name>.unreadable" before a save
// replaces it, and every entry that still reads is undone.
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

  // Records the change before it is made; fails with AppError::Tunnel
  // "Cannot record tunnel changes: ..." (each place and its reason) when
  // no place takes it.
  Status record(const platform::NetworkChange& change);

  // What the newest document lists now (the entries that read); empty when
  // there is none.
  std::vector<Entry> load() const;
  // Takes one entry out (of any owner).
  void remove_entry(const Entry& entry);

  // This process's token.
  static const std::string& own_token();

  // Removes the temporary files that writers of the record killed midway
  // left in its places (for the start-up, which may write nothing).
  void remove_stale_temporaries();

 private:
  struct Loaded;
  // The record's places in order of preference: the per-user data folder,
  // then the runtime folder (each left out when it cannot be found).
  std::vector<std::filesystem::path> places() const;
  Loaded load_locked() const;
  Status save_locked(const Loaded& loaded, const std::vector<Entry>& entries);

  std::shared_ptr<platform::KnownFolders> folders_;
  mutable std::mutex mutex_;
};

// Undoes, newest first, what earlier runs recorded and did not undo, and
// takes each undone entry out of the record; an entry whose undo cannot run
// now stays for the next try. Entries of this process are left alone.
// Returns how many entries were undone. Blocks (runs OS commands).
std::size_t undo_recorded_changes(platform::NetworkConfig& network, ChangeRecord& record);

// The same, after removing the record's stale temporary files, on this
// platform's per-user folders and network configuration of the adapter
// "Quorvel": for the program's start-up, before anything else touches the
// network.
std::size_t undo_recorded_changes();

}  // namespace quorvel::tunnel
