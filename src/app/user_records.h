// The records the program remembers for a user: AppPreferences (the
// settings), RecentConnection (one entry of the recent-connections list) and
// the favourite servers (a list of relay-server ids). Each has one JSON form
// with its keys in declaration order, and one strict reader used for the
// per-user files and for command arguments alike.
//
//   Result<AppPreferences> prefs = parse_preferences(file_text);
//   nlohmann::ordered_json j = to_json(prefs.value_or(AppPreferences{}));
//
// Reading rules: preferences are an object whose every key is optional (a
// missing key takes its default, unknown keys are skipped) or an array of
// at most eight values in field order; a recent connection is an object
// with all four keys or an array of exactly four values; favourites are an
// array of UUID texts. Types are strict (a boolean is only true/false, a
// text only a string; `custom_dns` also takes null). The text readers also
// reject duplicate keys, a byte-order mark and trailing text. UUIDs are
// written lower-case hyphenated.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/uuid.h"

namespace quorvel::app {

struct AppPreferences {
  bool auto_connect_on_launch = false;
  bool launch_on_startup = false;
  bool kill_switch_enabled = false;
  bool notifications_enabled = true;
  std::optional<std::string> custom_dns;  // written as null when none
  bool minimize_to_tray_on_close = true;
  // "None" means bonding off; any other text is passed to the tunnel as the
  // bonding mode. Stored as given.
  std::string bonding_mode = "None";
  std::string theme = "system";

  bool operator==(const AppPreferences&) const = default;
};

struct RecentConnection {
  Uuid server_id;
  std::string city;
  std::string country_code;
  // Stored and returned as the front end gave it.
  std::string connected_at;

  bool operator==(const RecentConnection&) const = default;
};

// The recent connections kept: the server browser shows the first five,
// so a longer list is only a larger file to read and write.
inline constexpr std::size_t kMaxRecentConnections = 5;

nlohmann::ordered_json to_json(const AppPreferences& prefs);
nlohmann::ordered_json to_json(const RecentConnection& recent);
nlohmann::ordered_json recents_to_json(const std::vector<RecentConnection>& recents);
nlohmann::ordered_json favorites_to_json(const std::vector<Uuid>& favorites);

// Readers over an already parsed value (command arguments).
Result<AppPreferences> preferences_from_json(const nlohmann::ordered_json& value);
Result<RecentConnection> recent_from_json(const nlohmann::ordered_json& value);
Result<std::vector<RecentConnection>> recents_from_json(const nlohmann::ordered_json& value);
Result<std::vector<Uuid>> favorites_from_json(const nlohmann::ordered_json& value);

// Readers over JSON text (the per-user files).
Result<AppPreferences> parse_preferences(std::string_view text);
Result<std::vector<RecentConnection>> parse_recents(std::string_view text);
Result<std::vector<Uuid>> parse_favorites(std::string_view text);
// The favourites file as far as it reads: of an array, every element that
// is a server id, in order (a damaged entry does not cost the others);
// anything else reads as no favourites.
std::vector<Uuid> readable_favorites(std::string_view text);

}  // namespace quorvel::app
