/*
 * Pins the JSON forms of the user records. First come the compact default preferences. Then
 * table-driven reading rules follow, where each case names an expected result or nullopt for a
 * rejection. After that come write-backs that drop unknown keys and normalise ids, and the
 * accepted and rejected spellings of favourites. Strict text rules are checked through the parse_*
 * entry points: duplicate keys, a byte-order mark and trailing text.
 */
#include "app/user_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/json.h"

namespace quorvel::app {
namespace {

// kId2 is already in lower-case hyphenated form, so it is also the expected to_string output for
// its compact upper-case spelling in FavoritesTest.
constexpr const char* kId = "0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60";
constexpr const char* kId2 = "7c4d2b1a-0000-4000-8000-00000000abcd";

// Compact output lets each whole document, key order included, be compared as one string.
std::string compact(const nlohmann::ordered_json& j) { return *json::write_compact(j); }

// Checks that every key is written even at its default, in declaration order, with custom_dns as
// null.
TEST(AppPreferencesTest, DefaultCompactForm) {
  EXPECT_EQ(compact(to_json(AppPreferences{})),
            R"({"auto_connect_on_launch":false,"launch_on_startup":false,"kill_switch_enabled":false,)"
            R"("notifications_enabled":true,"custom_dns":null,"minimize_to_tray_on_close":true,)"
            R"("bonding_mode":"None","theme":"system"})");
}

TEST(AppPreferencesTest, ReadingRules) {
  // Starts from defaults and applies one change, so each expected value differs from
  // AppPreferences{} only in the fields that case names.
  auto with = [](auto change) {
    AppPreferences p;
    change(p);
    return p;
  };
  struct Case {
    const char* text;
    std::optional<AppPreferences> expected;  // nullopt: rejected
  };
  // Among the cases: "[]" and "{}" both give defaults, while a nine-value array and "[1]" are
  // rejected. A duplicate key is rejected even inside a skipped unknown value. Surrounding
  // whitespace is accepted, but a byte-order mark or a second document is not.
  const Case cases[] = {
      {"{}", AppPreferences{}},
      {R"({"theme":"dark"})", with([](auto& p) { p.theme = "dark"; })},
      {R"({"bonding_mode":"speed"})", with([](auto& p) { p.bonding_mode = "speed"; })},
      {R"({"custom_dns":""})", with([](auto& p) { p.custom_dns = ""; })},
      {R"({"custom_dns":null})", AppPreferences{}},
      {R"({"custom_dns":"9.9.9.9"})", with([](auto& p) { p.custom_dns = "9.9.9.9"; })},
      {R"({"notifications_enabled":false,"adblock_enabled":{"nested":[1,null]}})",
       with([](auto& p) { p.notifications_enabled = false; })},
      {R"({"Theme":"dark"})", AppPreferences{}},  // keys are case-sensitive; unknown ones are skipped
      {R"({"theme":"light","kill_switch_enabled":true,"auto_connect_on_launch":true})", with([](auto& p) {
         p.theme = "light";
         p.kill_switch_enabled = true;
         p.auto_connect_on_launch = true;
       })},
      {"[true,false]", with([](auto& p) { p.auto_connect_on_launch = true; })},
      {R"([false,true,false,false,"1.1.1.1",false,"Quality","dark"])", with([](auto& p) {
         p.launch_on_startup = true;
         p.notifications_enabled = false;
         p.custom_dns = "1.1.1.1";
         p.minimize_to_tray_on_close = false;
         p.bonding_mode = "Quality";
         p.theme = "dark";
       })},
      {"[]", AppPreferences{}},
      {R"({"kill_switch_enabled":1})", std::nullopt},
      {R"({"notifications_enabled":"true"})", std::nullopt},
      {R"({"theme":null})", std::nullopt},
      {R"({"bonding_mode":null})", std::nullopt},
      {R"({"custom_dns":false})", std::nullopt},
      {R"({"theme":"a","theme":"b"})", std::nullopt},
      {R"({"extra":{"k":1,"k":2}})", std::nullopt},  // a duplicate even inside a skipped value
      {R"([false,false,false,true,null,true,"None","system",1])", std::nullopt},
      {"[1]", std::nullopt},
      {"\"prefs\"", std::nullopt},
      {"null", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"{} {}", std::nullopt},
      {" \r\n\t{}\n ", AppPreferences{}},
  };
  // Each failure message carries the case text, so the failing row can be found in the table.
  for (const auto& c : cases) {
    auto got = parse_preferences(c.text);
    if (!c.expected) {
      EXPECT_FALSE(got.has_value()) << c.text;
      continue;
    }
    // gtest evaluates the streamed message only on failure, so got.error() is reached only when
    // got holds no value.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, *c.expected) << c.text;
  }
}

TEST(AppPreferencesTest, WrittenBackWithOnlyItsOwnKeysInOrder) {
  // The unknown "zzz" is read past and not written back, and custom_dns "" comes back as "", not
  // null.
  auto p = parse_preferences(R"({"theme":"dark","zzz":1,"custom_dns":"","notifications_enabled":false})");
  ASSERT_TRUE(p);
  EXPECT_EQ(compact(to_json(*p)),
            R"({"auto_connect_on_launch":false,"launch_on_startup":false,"kill_switch_enabled":false,)"
            R"("notifications_enabled":false,"custom_dns":"","minimize_to_tray_on_close":true,)"
            R"("bonding_mode":"None","theme":"dark"})");
  // The same value also reads from an already parsed command argument.
  auto arg = nlohmann::ordered_json::parse(R"({"theme":"dark","custom_dns":"","notifications_enabled":false})");
  EXPECT_EQ(*preferences_from_json(arg), *p);
}

TEST(RecentConnectionTest, ReadingRules) {
  // One valid recent-connection object, reused inside the list cases below.
  const std::string rec = std::string(R"({"server_id":")") + kId + R"(","city":"Oslo","country_code":"NO","connected_at":"t1"})";
  struct Case {
    std::string text;
    std::optional<std::size_t> count;  // nullopt: rejected
  };
  // An extra key in an object is accepted. A missing key, an array of three or five values, a bad
  // id, a number or null where text is due, a duplicate key, or a bare object is rejected.
  const Case cases[] = {
      {"[]", 0},
      {"[" + rec + "]", 1},
      {"[" + rec + R"(,[")" + kId2 + R"(","Lima","PE","t2"]])", 2},
      {std::string(R"([{"server_id":")") + kId + R"(","city":"Oslo","country_code":"NO","connected_at":"t","x":[1]}])", 1},
      {"[" + rec + R"(,{"server_id":")" + kId2 + R"(","country_code":"PE","connected_at":"t2"}])", std::nullopt},
      {std::string(R"([{"server_id":")") + kId + R"(","city":"Oslo","country_code":"NO"}])", std::nullopt},
      {std::string(R"([[")") + kId + R"(","Oslo","NO"]])", std::nullopt},
      {std::string(R"([[")") + kId + R"(","Oslo","NO","t","extra"]])", std::nullopt},
      {R"([{"server_id":"not-a-uuid","city":"Oslo","country_code":"NO","connected_at":"t"}])", std::nullopt},
      {std::string(R"([{"server_id":")") + kId + R"(","city":5,"country_code":"NO","connected_at":"t"}])", std::nullopt},
      {std::string(R"([{"server_id":")") + kId + R"(","city":null,"country_code":"NO","connected_at":"t"}])", std::nullopt},
      {std::string(R"([{"server_id":")") + kId + R"(","city":"A","city":"B","country_code":"NO","connected_at":"t"}])",
       std::nullopt},
      {rec, std::nullopt},  // an object is not a list
  };
  for (const auto& c : cases) {
    auto got = parse_recents(c.text);
    if (!c.count) {
      EXPECT_FALSE(got.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
    EXPECT_EQ(got->size(), *c.count) << c.text;
  }
}

// The input has shuffled keys, an unknown key and a braced upper-case id. The output must have the
// fixed key order, no extra key and kId in lower-case hyphenated form.
TEST(RecentConnectionTest, UpperCaseIdAndExtraKeysAreNormalisedOnWrite) {
  auto got = parse_recents(
      R"([{"connected_at":"2026-01-02T03:04:05Z","extra":true,"city":"Oslo","country_code":"NO",)"
      R"("server_id":"{0B9A5E0C-3F1D-4C2A-9E7B-1D2C3B4A5F60}"}])");
  ASSERT_TRUE(got);
  EXPECT_EQ(compact(recents_to_json(*got)),
            std::string(R"([{"server_id":")") + kId + R"(","city":"Oslo","country_code":"NO",)" +
                R"("connected_at":"2026-01-02T03:04:05Z"}])");
}

TEST(FavoritesTest, ReadingRulesAndWrittenForms) {
  // Three spellings of a server id: hyphenated, compact upper-case, and with a urn:uuid: prefix.
  auto ok_list = parse_favorites(std::string(R"([")") + kId + R"(","7C4D2B1A00004000800000000000ABCD","urn:uuid:)" +
                                 kId2 + R"("])");
  ASSERT_TRUE(ok_list) << ok_list.error().text();
  ASSERT_EQ(ok_list->size(), 3u);
  // The compact upper-case spelling is normalised to kId2 when written out.
  EXPECT_EQ((*ok_list)[1].to_string(), kId2);
  for (const char* bad : {R"(["nope"])", R"([1])", R"([null])", R"({"a":1})", R"("x")"}) {
    EXPECT_FALSE(parse_favorites(bad)) << bad;
  }
  std::string one_bad = std::string(R"([")") + kId + R"(","x"])";
  EXPECT_FALSE(parse_favorites(one_bad)) << "one bad element rejects the list";
  // Pretty output prints an empty list as "[]" and puts each id on its own indented line.
  EXPECT_EQ(*json::write_pretty(favorites_to_json({})), "[]");
  EXPECT_EQ(*json::write_pretty(favorites_to_json({*Uuid::parse(kId)})), std::string("[\n  \"") + kId + "\"\n]");
}

}  // namespace
}  // namespace quorvel::app
