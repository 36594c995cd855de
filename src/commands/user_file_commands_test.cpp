/*
 * Runs the six per-user file commands through CommandHarness with no connection backend, reading
 * and writing their files in the harness's roaming "quorvel" folder directly. put and read bypass
 * the commands, so a test can lay down any text and compare the exact bytes a save leaves. The
 * tests cover loads of fresh, valid and damaged files, byte-exact saves, refused arguments,
 * failing writes, and bursts of overlapping saves, including set_bonding_mode racing
 * save_preferences.
 */
#include "commands/user_file_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/user_records.h"
#include "commands/testing/command_harness.h"

namespace quorvel::commands {
namespace {

using testing::kNoBackend;
using testing::text_of;
using testing::CommandHarness;
using Json = nlohmann::ordered_json;

// One id in lower and upper case. The commands answer and store it lower-case, so kIdUpper sent in
// comes back as kId.
constexpr const char* kId = "6f1c2a4e-9b3d-4c8a-a1e2-0d5f7b9c3e11";
constexpr const char* kIdUpper = "6F1C2A4E-9B3D-4C8A-A1E2-0D5F7B9C3E11";

class UserFileCommandsTest : public ::testing::Test {
 protected:
  // The folder the commands keep their files in, below the harness's folders root.
  std::filesystem::path folder() { return h.folders().root() / "roaming" / "quorvel"; }
  std::filesystem::path file(const char* name) { return folder() / name; }
  std::optional<std::string> read(const char* name) {
    std::ifstream in(file(name), std::ios::binary);
    // nullopt for a file that cannot be opened, so a missing file compares differently from an
    // empty one.
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void put(const char* name, const std::string& text) {
    // The folder is created first, since a fresh profile has none until a command makes it.
    std::filesystem::create_directories(folder());
    std::ofstream(file(name), std::ios::binary) << text;
  }
  // text_of gives the JSON text of an answer or the text of its error, so one string comparison
  // covers both.
  std::string call(const std::string& name, const std::string& args = "{}") { return text_of(h.call(name, args)); }
  // All eight keys with only the theme varying. Documents from different saves then differ only in
  // theme, which is how the tests tell which save won.
  static std::string prefs_args(const std::string& theme) {
    return R"({"prefs":{"auto_connect_on_launch":false,"launch_on_startup":false,"kill_switch_enabled":false,)"
           R"("notifications_enabled":true,"custom_dns":null,"minimize_to_tray_on_close":true,)"
           R"("bonding_mode":"None","theme":")" +
           theme + R"("}})";
  }

  CommandHarness h{kNoBackend};
};

// What load_preferences answers for a missing or unreadable file: the defaults serialised
// compactly in the record's key order.
const std::string kDefaults =
    R"({"auto_connect_on_launch":false,"launch_on_startup":false,"kill_switch_enabled":false,)"
    R"("notifications_enabled":true,"custom_dns":null,"minimize_to_tray_on_close":true,"bonding_mode":"None",)"
    R"("theme":"system"})";

TEST_F(UserFileCommandsTest, AFreshProfileLoadsEmptyAndDefaultsAndGetsItsFolder) {
  EXPECT_EQ(call("load_favorites"), "[]");
  EXPECT_EQ(call("load_recents"), "[]");
  EXPECT_EQ(call("load_preferences"), kDefaults);
  // The folder exists after the loads alone, while no file has been written.
  EXPECT_TRUE(std::filesystem::is_directory(folder()));
  EXPECT_FALSE(read("preferences.json")) << "a load writes nothing";
}

// What a load answers for what is on disk: the document serialised anew, or
// the empty value for anything that does not read (the file stays as it is).
TEST_F(UserFileCommandsTest, LoadsAnswerTheFileAnewOrTheEmptyValue) {
  struct Case {
    const char* command;
    const char* file;
    std::string text;
    std::string answer;
  };
  const std::string recent = std::string(R"({"server_id":")") + kIdUpper +
                             R"(","city":"Oslo","country_code":"NO","connected_at":"2026-12-01T10:00:00Z"})";
  // A partial object fills the rest from the defaults. One wrong-typed key gives the defaults for
  // the whole file. Favourites are lower-cased with duplicates kept. A non-array gives []. Entries
  // that are not ids are dropped, including an object holding an id. Cut-off JSON gives []. One
  // recent lacking connected_at empties the whole recents list.
  const Case cases[] = {
      {"load_preferences", "preferences.json", R"({"theme":"dark"})",
       R"({"auto_connect_on_launch":false,"launch_on_startup":false,"kill_switch_enabled":false,)"
       R"("notifications_enabled":true,"custom_dns":null,"minimize_to_tray_on_close":true,"bonding_mode":"None",)"
       R"("theme":"dark"})"},
      {"load_preferences", "preferences.json", R"({"theme":"dark","notifications_enabled":"yes"})", kDefaults},
      {"load_favorites", "favorites.json", std::string("[\"") + kIdUpper + "\", \"" + kId + "\"]",
       std::string("[\"") + kId + "\",\"" + kId + "\"]"},
      {"load_favorites", "favorites.json", R"({"ids":[]})", "[]"},
      // A damaged list keeps the entries that are server ids.
      {"load_favorites", "favorites.json", std::string("[\"") + kId + "\", 42]", std::string("[\"") + kId + "\"]"},
      {"load_favorites", "favorites.json",
       std::string("[null, \"nope\", \"") + kIdUpper + "\", {\"id\": \"" + kId + "\"}, \"" + kId + "\"]",
       std::string("[\"") + kId + "\",\"" + kId + "\"]"},
      {"load_favorites", "favorites.json", std::string("[\"") + kId + "\", 42", "[]"},
      {"load_recents", "recents.json", "[" + recent + "]",
       std::string(R"([{"server_id":")") + kId +
           R"(","city":"Oslo","country_code":"NO","connected_at":"2026-12-01T10:00:00Z"}])"},
      {"load_recents", "recents.json",
       "[" + recent + R"(,{"server_id":")" + kId + R"(","city":"Oslo","country_code":"NO"}])", "[]"},
  };
  for (const auto& c : cases) {
    // Every case overwrites the same file, so each load sees only its own text.
    put(c.file, c.text);
    EXPECT_EQ(call(c.command), c.answer) << c.text;
    EXPECT_EQ(read(c.file), c.text) << "a load leaves the file alone";
  }
}

// Each save leaves exactly the documented bytes: pretty JSON, two-space
// indent, keys in their order, UUIDs lower-case, no final line break.
TEST_F(UserFileCommandsTest, SavesLeaveByteExactFiles) {
  // Keys the record does not have (the page sends its ad-block settings
  // along) are dropped; custom_dns absent is stored as null.
  EXPECT_EQ(call("save_preferences", R"({"prefs":{"theme":"dark","auto_connect_on_launch":true,)"
                                     R"("adblock_enabled":true,"adblock_filter_level":"strict"}})"),
            "null");
  // Pretty-printed with a two-space indent and no final line break. The ad-block keys are gone and
  // custom_dns is written as null.
  EXPECT_EQ(read("preferences.json"),
            "{\n"
            "  \"auto_connect_on_launch\": true,\n"
            "  \"launch_on_startup\": false,\n"
            "  \"kill_switch_enabled\": false,\n"
            "  \"notifications_enabled\": true,\n"
            "  \"custom_dns\": null,\n"
            "  \"minimize_to_tray_on_close\": true,\n"
            "  \"bonding_mode\": \"None\",\n"
            "  \"theme\": \"dark\"\n"
            "}");
  // The load answers the same values in compact form, in the stored key order.
  EXPECT_EQ(call("load_preferences"),
            R"({"auto_connect_on_launch":true,"launch_on_startup":false,"kill_switch_enabled":false,)"
            R"("notifications_enabled":true,"custom_dns":null,"minimize_to_tray_on_close":true,"bonding_mode":"None",)"
            R"("theme":"dark"})");

  // connected_at is stored as sent, whatever its text. The non-ASCII city appears as raw UTF-8
  // rather than an escape, as the expected bytes show.
  EXPECT_EQ(call("save_recents", std::string(R"({"recents":[{"server_id":")") + kIdUpper +
                                     R"(","city":"Zürich","country_code":"CH","connected_at":"yesterday"}]})"),
            "null");
  EXPECT_EQ(read("recents.json"), std::string("[\n"
                                              "  {\n"
                                              "    \"server_id\": \"") +
                                      kId +
                                      "\",\n"
                                      "    \"city\": \"Zürich\",\n"
                                      "    \"country_code\": \"CH\",\n"
                                      "    \"connected_at\": \"yesterday\"\n"
                                      "  }\n"
                                      "]");

  // Order and duplicates are kept.
  const std::string other = "00000000-0000-4000-8000-000000000001";
  EXPECT_EQ(call("save_favorites",
                 std::string(R"({"serverIds":[")") + kIdUpper + "\",\"" + other + "\",\"" + kId + "\"]}"),
            "null");
  // Sent kIdUpper, other, kId; stored kId, other, kId. The order is kept, and after lower-casing
  // the two become a kept duplicate.
  EXPECT_EQ(read("favorites.json"), std::string("[\n  \"") + kId + "\",\n  \"" + other + "\",\n  \"" + kId + "\"\n]");
  EXPECT_EQ(call("load_favorites"), std::string("[\"") + kId + "\",\"" + other + "\",\"" + kId + "\"]");

  // Empty lists are "[]" and read back empty.
  EXPECT_EQ(call("save_recents", R"({"recents":[]})"), "null");
  EXPECT_EQ(call("save_favorites", R"({"serverIds":[]})"), "null");
  EXPECT_EQ(read("recents.json"), "[]");
  EXPECT_EQ(read("favorites.json"), "[]");
  EXPECT_EQ(call("load_recents"), "[]");
  EXPECT_EQ(call("load_favorites"), "[]");
}

// The file holds as many recent connections as the page shows (the first
// ones, in order); a list of any length is still read whole, so one bad
// entry anywhere refuses it.
TEST_F(UserFileCommandsTest, RecentsAreBoundedToWhatThePageShows) {
  // Builds count entries with ids whose last twelve digits are i, and cities "C0", "C1" and so on.
  // bad_at puts "not-a-uuid" at that index, and -1 puts it nowhere. The id buffer of 37 holds 36
  // characters and the terminator.
  auto recents = [](int count, int bad_at) {
    std::string args = R"({"recents":[)";
    for (int i = 0; i < count; ++i) {
      char id[37];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
      if (i) args += ",";
      args += std::string(R"({"server_id":")") + (i == bad_at ? "not-a-uuid" : id) +
              R"(","city":"C)" + std::to_string(i) + R"(","country_code":"DE","connected_at":"t"})";
    }
    return args + "]}";
  };
  std::optional<std::string> saved;
  // Sent asynchronously with a 30-second pump, since reading 100000 entries takes time. The stored
  // list is then the first kMaxRecentConnections of them, C0 onward, in under 2000 bytes.
  h.send("save_recents", recents(100'000, -1), [&](Result<std::string> r) { saved = text_of(r); });
  ASSERT_TRUE(h.pump_until([&] { return saved.has_value(); }, std::chrono::seconds(30)));
  ASSERT_EQ(*saved, "null");
  auto stored = nlohmann::json::parse(call("load_recents"));
  ASSERT_EQ(stored.size(), app::kMaxRecentConnections);
  for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(stored[i]["city"], "C" + std::to_string(i));
  EXPECT_LT(read("recents.json")->size(), 2000u);

  const auto before = read("recents.json");
  // The bad entry at index 40 refuses all 50 entries and the file keeps its bytes. The whole list
  // is read before it is cut.
  EXPECT_NE(call("save_recents", recents(50, 40)), "null");
  EXPECT_EQ(read("recents.json"), before);
}

// An argument that does not read is refused before anything is written:
// the file keeps its previous bytes.
TEST_F(UserFileCommandsTest, RefusedArgumentsWriteNothing) {
  // All three files are seeded with known bytes, so each refusal can be checked against them.
  ASSERT_EQ(call("save_preferences", prefs_args("dark")), "null");
  ASSERT_EQ(call("save_recents", std::string(R"({"recents":[{"server_id":")") + kId +
                                     R"(","city":"Oslo","country_code":"NO","connected_at":"t"}]})"),
            "null");
  ASSERT_EQ(call("save_favorites", std::string(R"({"serverIds":[")") + kId + "\"]}"), "null");
  const auto prefs = read("preferences.json");
  const auto recents = read("recents.json");
  const auto favorites = read("favorites.json");

  struct Case {
    const char* command;
    std::string args;
    const char* starts;
  };
  // A wrong type, a null theme, a string for the record, one bad id among good recents, a recent
  // lacking connected_at, a number or a non-id among ids, and a null list. Each answer only has to
  // begin with the given text.
  const Case cases[] = {
      {"save_preferences", R"({"prefs":{"notifications_enabled":"no"}})",
       "invalid args `prefs` for command `save_preferences`: "},
      {"save_preferences", R"({"prefs":{"theme":null}})", "invalid args `prefs` for command `save_preferences`: "},
      {"save_preferences", R"({"prefs":"dark"})", "invalid args `prefs` for command `save_preferences`: "},
      {"save_recents",
       std::string(R"({"recents":[{"server_id":")") + kId +
           R"(","city":"Oslo","country_code":"NO","connected_at":"t"},)"
           R"({"server_id":"not-a-uuid","city":"Oslo","country_code":"NO","connected_at":"t"}]})",
       "invalid args `recents` for command `save_recents`: "},
      {"save_recents", std::string(R"({"recents":[{"server_id":")") + kId + R"(","city":"Oslo","country_code":"NO"}]})",
       "invalid args `recents` for command `save_recents`: "},
      {"save_favorites", std::string(R"({"serverIds":[")") + kId + R"(",7]})",
       "invalid args `serverIds` for command `save_favorites`: "},
      {"save_favorites", R"({"serverIds":["nope"]})", "invalid args `serverIds` for command `save_favorites`: "},
      {"save_favorites", R"({"serverIds":null})", "invalid args `serverIds` for command `save_favorites`: "},
  };
  for (const auto& c : cases) {
    const std::string answer = call(c.command, c.args);
    // rfind from position 0 tests the prefix only. The rest of the text comes from JSON reading
    // and is not pinned.
    EXPECT_EQ(answer.rfind(c.starts, 0), 0u) << c.args << " -> " << answer;
  }
  // No refused argument changed any file.
  EXPECT_EQ(read("preferences.json"), prefs);
  EXPECT_EQ(read("recents.json"), recents);
  EXPECT_EQ(read("favorites.json"), favorites);
}

TEST_F(UserFileCommandsTest, AFailedWriteAnswersTheFileLayersText) {
  // A folder where the file should be: the rename over it fails.
  std::filesystem::create_directories(file("preferences.json"));
  // The save fails at the rename, and the answer carries the file layer's text with the file's
  // name.
  EXPECT_EQ(call("save_preferences", prefs_args("dark")).rfind("Cannot write preferences.json: ", 0), 0u);
  // A plain file where the data folder should be.
  std::filesystem::remove_all(folder());
  std::ofstream(folder()) << "x";
  // With a plain file in the folder's place, the save fails creating the directory, and the answer
  // begins with that text.
  EXPECT_EQ(call("save_recents", R"({"recents":[]})").rfind("Cannot create data directory: ", 0), 0u);
  // Loads still never fail.
  EXPECT_EQ(call("load_preferences"), kDefaults);
  EXPECT_EQ(call("load_recents"), "[]");
}

// A burst of saves sent at once, as the page sends one per changed setting:
// every one is answered, and the file holds one whole document that was
// sent (never a mix, never a torn write).
TEST_F(UserFileCommandsTest, HundredParallelSavesLeaveOneWholeDocumentSent) {
  std::vector<std::pair<std::string, std::string>> calls;
  std::set<std::string> sent;
  for (int i = 0; i < 100; ++i) {
    const std::string theme = "theme-" + std::to_string(i);
    calls.emplace_back("save_preferences", prefs_args(theme));
    sent.insert(theme);
  }
  // The hundred saves go out together. Each gets "null", including saves overtaken by a later one
  // that wrote nothing.
  auto answers = h.call_all(calls);
  for (const auto& a : answers) EXPECT_EQ(text_of(a), "null");
  auto text = read("preferences.json");
  ASSERT_TRUE(text);
  auto stored = Json::parse(*text, nullptr, false);
  ASSERT_FALSE(stored.is_discarded()) << *text;
  // Eight keys show a whole preferences document, not a torn one.
  ASSERT_EQ(stored.size(), 8u);
  EXPECT_EQ(sent.count(stored["theme"].get<std::string>()), 1u) << *text;
  // Saving again with the stored theme must give identical bytes. The file is then exactly one
  // sent document, not fields mixed from several.
  EXPECT_EQ(call("save_preferences", prefs_args(stored["theme"].get<std::string>())), "null");
  EXPECT_EQ(read("preferences.json"), text) << "the stored document is one of those sent, byte for byte";
  // No temporary file of any writer is left beside it.
  std::vector<std::string> names;
  // Only preferences.json is left, so no writer's temporary file outlives the burst.
  for (const auto& entry : std::filesystem::directory_iterator(folder())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"preferences.json"});
}

TEST_F(UserFileCommandsTest, SavesOneAfterAnotherLeaveTheLast) {
  // Saves awaited one after another, so the last one sent, t19, is on disk.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(call("save_preferences", prefs_args("t" + std::to_string(i))), "null");
  EXPECT_EQ(Json::parse(*read("preferences.json"))["theme"], "t19");
}

// set_bonding_mode reads the preferences, changes the mode and writes them
// back; a save of the page overlapping it must not be undone by it.
TEST_F(UserFileCommandsTest, TheBondingModeNeverUndoesAnOverlappingSave) {
  // Odd rounds set Speed and even rounds None, each sent together with a save of the page. The
  // save's theme must survive whichever command finishes first. Only the theme is checked.
  for (int round = 0; round < 30; ++round) {
    const std::string theme = "round-" + std::to_string(round);
    auto answers = h.call_all({{"set_bonding_mode", round % 2 ? R"({"mode":"Speed"})" : R"({"mode":"None"})"},
                               {"save_preferences", prefs_args(theme)}});
    ASSERT_EQ(text_of(answers[0]), "null");
    ASSERT_EQ(text_of(answers[1]), "null");
    EXPECT_EQ(Json::parse(*read("preferences.json"))["theme"], theme) << "round " << round;
  }
}

}  // namespace
}  // namespace quorvel::commands
