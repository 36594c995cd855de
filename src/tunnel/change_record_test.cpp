/*
 * Drives ChangeRecord on temporary folders. Changes are recorded and taken out, and other runs'
 * entries are undone newest first, with failed undos kept. Damaged files yield the entries that
 * still read and keep their bytes as "<name>.unreadable". The record moves to the runtime folder
 * and back, the newer generation wins, and dead writers' temporaries are removed. Each test writes
 * raw record text with write_record and checks undos through UndoNetwork.
 */
#include "tunnel/change_record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/testing/test_folders.h"
#include "util/atomic_file.h"
#include "util/log.h"

namespace quorvel::tunnel {
namespace {

namespace fs = std::filesystem;
using platform::NetworkChange;
using K = NetworkChange::Kind;

// Where the record of changes lives below test folders.
fs::path record_file(const testing::TempFolders& folders) {
  return folders.root() / "roaming" / "quorvel" / kChangeRecordFile;
}

// Undoes what it is asked to, except what it is told cannot run now.
class UndoNetwork final : public platform::NetworkConfig {
 public:
  Status set_dns_servers(const std::vector<std::string>&) override { return ok(); }
  Status configure_routes(boost::asio::ip::address_v4, boost::asio::ip::address_v4) override { return ok(); }
  Status restore_routes(boost::asio::ip::address_v4) override { return ok(); }
  Status restore_dns() override { return ok(); }
  // Every attempt is logged, failing ones too, so a test can check the order of tries. Only a
  // change whose words equal stuck fails.
  Status undo(const NetworkChange& change) override {
    undone.push_back(change);
    if (change.words == stuck) return AppError::other("cannot start ip");
    return ok();
  }
  std::vector<NetworkChange> undone;
  std::vector<std::string> stuck;
};

void write_record(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  // Writes the text as it is, valid or not, after creating the folders.
  std::ofstream(file) << text;
}

TEST(ChangeRecord, EachChangeIsOnFileWhileInForceAndTheFileGoesWithTheLast) {
  auto folders = std::make_shared<testing::TempFolders>();
  ChangeRecord record(folders);
  const NetworkChange host{K::Route, {"203.0.113.5/32", "via", "192.0.2.1", "dev", "eth0"}};
  const NetworkChange dns{K::Dns, {"Quorvel"}};
  record.recording(host);
  record.recording(dns);
  EXPECT_EQ(record.load(), (std::vector<ChangeRecord::Entry>{{ChangeRecord::own_token(), host},
                                                             {ChangeRecord::own_token(), dns}}));
  // A second object (the start-up's) reads the same file.
  EXPECT_EQ(ChangeRecord(folders).load().size(), 2u);
  record.removed(host);
  EXPECT_EQ(record.load(), (std::vector<ChangeRecord::Entry>{{ChangeRecord::own_token(), dns}}));
  record.removed(host);  // not there: nothing happens
  record.removed(dns);
  // Taking out the last entry deletes the file instead of writing an empty list.
  EXPECT_FALSE(fs::exists(record_file(*folders)));
}

TEST(ChangeRecord, UndoTakesOtherRunsEntriesNewestFirstAndKeepsWhatCannotRunYet) {
  auto folders = std::make_shared<testing::TempFolders>();
  // This document has no generation, so it ranks as generation 0. The change recorded below is
  // appended after its four entries.
  write_record(record_file(*folders), R"({"changes": [
    {"owner": "4242-dead", "kind": "route", "words": ["203.0.113.5/32", "via", "192.0.2.1", "dev", "eth0"]},
    {"owner": "4242-dead", "kind": "adapter", "words": ["Quorvel"]},
    {"owner": "4242-dead", "kind": "route", "words": ["0.0.0.0/1", "dev", "Quorvel", "metric", "5"]},
    {"owner": "4242-dead", "kind": "dns", "words": ["Quorvel"]}
  ]})");
  ChangeRecord record(folders);
  const NetworkChange mine{K::Route, {"198.51.100.2/32", "dev", "ppp0"}};
  record.recording(mine);  // a change this process holds now stays as it is
  UndoNetwork network;
  network.stuck = {"0.0.0.0/1", "dev", "Quorvel", "metric", "5"};
  // Newest first: mine is skipped by its token, then dns, the stuck route (tried, fails, stays),
  // the adapter and the host route. That makes four tries and three undone, and the record keeps
  // the stuck entry and mine in file order.
  EXPECT_EQ(undo_recorded_changes(network, record), 3u);
  ASSERT_EQ(network.undone.size(), 4u);
  EXPECT_EQ(network.undone[0].kind, K::Dns);
  EXPECT_EQ(network.undone[1].words, network.stuck);
  EXPECT_EQ(network.undone[2].kind, K::Adapter);
  EXPECT_EQ(network.undone[3].words[0], "203.0.113.5/32");
  EXPECT_EQ(record.load(), (std::vector<ChangeRecord::Entry>{
                               {"4242-dead", {K::Route, network.stuck}},
                               {ChangeRecord::own_token(), mine},
                           }));

  // The next try undoes the rest.
  network.stuck.clear();
  network.undone.clear();
  EXPECT_EQ(undo_recorded_changes(network, record), 1u);
  EXPECT_EQ(record.load().size(), 1u);
}

TEST(ChangeRecord, ADamagedFileLosesOnlyTheEntriesThatDoNotRead) {
  auto folders = std::make_shared<testing::TempFolders>();
  // An empty or non-JSON text has no "changes" key to salvage from. The text cut after one whole
  // object salvages that object. A string cut short never closes its brace, so nothing is
  // salvaged. A "changes" object has no bracket after the key. In the last list, the unknown kind,
  // the number among the words and the numeric owner each drop only their own entry.
  const struct {
    const char* text;
    std::size_t readable;
  } cases[] = {
      {"", 0},
      {"not json", 0},
      {R"({"changes":[{"owner": "x", "kind": "dns", "words": ["Quorvel"]}, garbage)", 1},
      {R"({"changes":[{"owner": "x", "kind": "dns", "words": ["Quor)", 0},
      {R"({"changes": {"owner": "x"}})", 0},
      {R"({"changes": [{"owner": "x", "kind": "firewall", "words": []},
                       {"owner": "x", "kind": "route", "words": ["203.0.113.5/32", 7]},
                       {"owner": 1, "kind": "dns", "words": ["Quorvel"]},
                       {"owner": "x", "kind": "dns", "words": ["Quorvel"]}]})",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_record(record_file(*folders), c.text);
    ChangeRecord record(folders);
    EXPECT_EQ(record.load().size(), c.readable);
    UndoNetwork network;
    // Every readable entry has another owner, and UndoNetwork lets each undo run, so the count
    // equals the readable entries.
    EXPECT_EQ(undo_recorded_changes(network, record), c.readable);
  }
}

// Test folders with a runtime folder beside the data folder.
class FoldersWithRuntime final : public testing::FoldersIn {
 public:
  // runtime_ sits beside roaming, local and tmp under one root, so primary() can rebuild the data
  // folder's record path from runtime_'s parent.
  explicit FoldersWithRuntime(const fs::path& root)
      : FoldersIn(root / "roaming", root / "local", root / "tmp"), runtime_(root / "run") {}
  Result<fs::path> runtime_dir() override { return runtime_; }
  fs::path primary() const { return runtime_.parent_path() / "roaming" / "quorvel" / kChangeRecordFile; }
  fs::path fallback() const { return runtime_ / "quorvel" / kChangeRecordFile; }

 private:
  fs::path runtime_;
};

// Makes a folder unusable for the record: a plain file takes its name.
void block(const fs::path& record_file) {
  // A plain file takes the record folder's name, so neither that folder nor a file inside it can
  // be created.
  fs::remove_all(record_file.parent_path());
  fs::create_directories(record_file.parent_path().parent_path());
  std::ofstream(record_file.parent_path()) << "";
}
void unblock(const fs::path& record_file) { fs::remove(record_file.parent_path()); }

TEST(ChangeRecord, WithTheDataFolderUnwritableTheRecordGoesToTheRuntimeFolderAndBack) {
  testing::TempFolders scratch;
  auto folders = std::make_shared<FoldersWithRuntime>(scratch.root());
  const NetworkChange host{K::Route, {"203.0.113.5/32", "via", "192.0.2.1", "dev", "eth0"}};
  const NetworkChange dns{K::Dns, {"Quorvel"}};
  block(folders->primary());
  ChangeRecord record(folders);
  ASSERT_TRUE(record.record(host));
  EXPECT_TRUE(fs::exists(folders->fallback()));
  // Taken out again, nothing stays on record.
  record.removed(host);
  // With no entries left, both places are cleared. The blocked place counts as cleared too, so no
  // empty document is written anywhere.
  EXPECT_FALSE(fs::exists(folders->fallback()));
  // The change is recorded in the fallback again. own_token() is one static value per process, so
  // a second object reads the entry under the same owner.
  ASSERT_TRUE(record.record(host));
  // The start-up of a later run (another object, another token) finds and undoes it.
  EXPECT_EQ(ChangeRecord(folders).load(), (std::vector<ChangeRecord::Entry>{{ChangeRecord::own_token(), host}}));

  // Once the data folder can be written again the whole record moves there.
  unblock(folders->primary());
  // This save reads generation 1 from the fallback and writes generation 2 to the data folder. It
  // then clears the fallback.
  ASSERT_TRUE(record.record(dns));
  EXPECT_FALSE(fs::exists(folders->fallback()));
  EXPECT_EQ(record.load().size(), 2u);

  record.removed(host);
  record.removed(dns);
  EXPECT_TRUE(record.load().empty());
  EXPECT_FALSE(fs::exists(folders->primary()));
  EXPECT_FALSE(fs::exists(folders->fallback()));
}

TEST(ChangeRecord, OfTwoDocumentsTheNewerGenerationCounts) {
  testing::TempFolders scratch;
  auto folders = std::make_shared<FoldersWithRuntime>(scratch.root());
  // The data folder's file could not be taken away when its entry was undone.
  write_record(folders->primary(), R"({"generation": 4, "changes": [
    {"owner": "9-old", "kind": "route", "words": ["203.0.113.5/32", "dev", "eth0"]},
    {"owner": "9-old", "kind": "dns", "words": ["Quorvel"]}]})");
  // Generation 5 beats 4, so only the fallback's single entry counts, even though the data folder
  // is read first.
  write_record(folders->fallback(), R"({"generation": 5, "changes": [
    {"owner": "9-old", "kind": "dns", "words": ["Quorvel"]}]})");
  ChangeRecord record(folders);
  EXPECT_EQ(record.load(), (std::vector<ChangeRecord::Entry>{{"9-old", {K::Dns, {"Quorvel"}}}}));
  // A file without a generation (an older version's) ranks below both.
  write_record(folders->fallback(), R"({"changes": []})");
  // A missing generation reads as 0, and a later place must be strictly newer, so the data
  // folder's generation 4 wins.
  EXPECT_EQ(record.load().size(), 2u);
}

TEST(ChangeRecord, AChangeThatCannotBeRecordedAnywhereIsRefusedWithEachPlacesReason) {
  log::ScopedCapture logs;
  testing::TempFolders scratch;
  auto folders = std::make_shared<FoldersWithRuntime>(scratch.root());
  block(folders->primary());
  block(folders->fallback());
  ChangeRecord record(folders);
  // Both places are blocked, so each tried place adds "<folder>: <reason>" to the error.
  const Status refused = record.record({K::Dns, {"Quorvel"}});
  ASSERT_FALSE(refused);
  const std::string text = refused.error().display();
  EXPECT_TRUE(text.starts_with("Tunnel error: Cannot record tunnel changes: ")) << text;
  EXPECT_NE(text.find(folders->primary().parent_path().string() + ": "), std::string::npos) << text;
  EXPECT_NE(text.find(folders->fallback().parent_path().string() + ": "), std::string::npos) << text;
  // Through the journal interface the change is only warned about.
  record.recording({K::Dns, {"Quorvel"}});
  // recording turns the refusal into a warning, and nothing reaches either place.
  EXPECT_TRUE(record.load().empty());
  EXPECT_TRUE(logs.contains("WARN quorvel_client_lib::tunnel: Cannot record tunnel changes"));
}

TEST(ChangeRecord, AFileCutShortKeepsItsBytesAsUnreadableAndItsReadableEntriesAreUndone) {
  auto folders = std::make_shared<testing::TempFolders>();
  const std::string damaged =
      R"({"changes":[{"owner": "4242-dead", "kind": "route", "words": ["203.0.113.5/32", "via", "192.0.2.1", "dev", "eth0"]}, garbage)";
  write_record(record_file(*folders), damaged);
  ChangeRecord record(folders);
  UndoNetwork network;
  // The text stops after one whole object, so that object is salvaged and the file is marked
  // damaged. Undoing it empties the record, and clearing the damaged file first gives its bytes a
  // second name, then removes it.
  EXPECT_EQ(undo_recorded_changes(network, record), 1u);
  ASSERT_EQ(network.undone.size(), 1u);
  EXPECT_EQ(network.undone[0].words[0], "203.0.113.5/32");
  EXPECT_FALSE(fs::exists(record_file(*folders)));
  const fs::path kept = record_file(*folders).string() + ".unreadable";
  EXPECT_EQ(read_whole_file(kept), damaged);

  // A damaged file that a new entry replaces is kept the same way.
  fs::remove(kept);
  // A bracket with no object after it salvages nothing. The new entry's atomic write keeps the old
  // bytes before replacing them.
  write_record(record_file(*folders), "{\"changes\": [garbage");
  ASSERT_TRUE(record.record({K::Dns, {"Quorvel"}}));
  EXPECT_EQ(read_whole_file(kept), "{\"changes\": [garbage");
  EXPECT_EQ(record.load().size(), 1u);
}

TEST(ChangeRecord, StaleTemporaryFilesOfDeadWritersGoAtStartUp) {
  testing::TempFolders scratch;
  auto folders = std::make_shared<FoldersWithRuntime>(scratch.root());
  // A child that exits at once and is reaped leaves the pid of a process that is gone.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  std::vector<fs::path> stale, live;
  for (const fs::path& file : {folders->primary(), folders->fallback()}) {
    // The dead child's temporary names count as stale, while this live process's must stay.
    const std::string prefix = "." + file.filename().string() + ".tmp-";
    stale.push_back(file.parent_path() / (prefix + std::to_string(child) + "-3"));
    live.push_back(file.parent_path() / (prefix + std::to_string(::getpid()) + "-0"));
    write_record(stale.back(), "{\"changes\": [");
    write_record(live.back(), "{\"changes\": [");
  }
  ChangeRecord(folders).remove_stale_temporaries();
  for (const auto& f : stale) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : live) EXPECT_TRUE(fs::exists(f)) << f;
}

}  // namespace
}  // namespace quorvel::tunnel
