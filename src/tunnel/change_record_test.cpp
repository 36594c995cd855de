#include "tunnel/change_record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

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
  void restore_routes(boost::asio::ip::address_v4) override {}
  Status restore_dns() override { return ok(); }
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
  EXPECT_FALSE(fs::exists(record_file(*folders)));
}

TEST(ChangeRecord, UndoTakesOtherRunsEntriesNewestFirstAndKeepsWhatCannotRunYet) {
  auto folders = std::make_shared<testing::TempFolders>();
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
  const struct {
    const char* text;
    std::size_t readable;
  } cases[] = {
      {"", 0},
      {"not json", 0},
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
    EXPECT_EQ(undo_recorded_changes(network, record), c.readable);
  }
}

TEST(ChangeRecord, AFolderThatCannotBeWrittenOnlyWarns) {
  log::ScopedCapture logs;
  auto folders = std::make_shared<testing::TempFolders>();
  // A file where the data folder should be.
  write_record(record_file(*folders).parent_path().parent_path() / "quorvel", "");
  ChangeRecord record(folders);
  record.recording({K::Dns, {"Quorvel"}});
  EXPECT_TRUE(record.load().empty());
  EXPECT_TRUE(logs.contains("WARN quorvel_client_lib::tunnel: Cannot record tunnel changes"));
}

}  // namespace
}  // namespace quorvel::tunnel
