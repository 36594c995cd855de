/*
 * Converts the user records (preferences, recent connections and favourite server ids) to and from
 * JSON. The writers build ordered_json objects or arrays whose keys come out in a fixed order,
 * because ordered_json keeps insertion order. The value readers check each field through
 * json::Fields, which reports the first failing field. The text readers run json::parse_strict
 * first and then call the matching value reader. readable_favorites is the one lenient path: it
 * never fails and keeps only the entries it can read.
 */
#include "app/user_records.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "util/json.h"

namespace quorvel::app {

using nlohmann::ordered_json;

// Keys are inserted in declaration order, and ordered_json keeps that order, so the written file
// always lists all eight keys in the same sequence.
ordered_json to_json(const AppPreferences& p) {
  ordered_json j = ordered_json::object();
  j["auto_connect_on_launch"] = p.auto_connect_on_launch;
  j["launch_on_startup"] = p.launch_on_startup;
  j["kill_switch_enabled"] = p.kill_switch_enabled;
  j["notifications_enabled"] = p.notifications_enabled;
  // An unset custom_dns is written as an explicit null rather than left out, so the key is always
  // present; an empty text stays "" and is kept distinct from null.
  j["custom_dns"] = p.custom_dns ? ordered_json(*p.custom_dns) : ordered_json(nullptr);
  j["minimize_to_tray_on_close"] = p.minimize_to_tray_on_close;
  j["bonding_mode"] = p.bonding_mode;
  j["theme"] = p.theme;
  return j;
}

ordered_json to_json(const RecentConnection& r) {
  ordered_json j = ordered_json::object();
  // The id is written in its to_string form, so a server id read in another spelling is written
  // back in that one form.
  j["server_id"] = r.server_id.to_string();
  j["city"] = r.city;
  j["country_code"] = r.country_code;
  j["connected_at"] = r.connected_at;
  return j;
}

ordered_json recents_to_json(const std::vector<RecentConnection>& recents) {
  ordered_json j = ordered_json::array();
  for (const auto& r : recents) j.push_back(to_json(r));
  return j;
}

ordered_json favorites_to_json(const std::vector<Uuid>& favorites) {
  ordered_json j = ordered_json::array();
  for (const auto& id : favorites) j.push_back(id.to_string());
  return j;
}

Result<AppPreferences> preferences_from_json(const ordered_json& value) {
  // The key list follows field order; per the tests, an array value is matched to these keys by
  // position, so reordering the list changes how arrays read.
  json::Fields f(value, "struct AppPreferences",
                 {"auto_connect_on_launch", "launch_on_startup", "kill_switch_enabled", "notifications_enabled",
                  "custom_dns", "minimize_to_tray_on_close", "bonding_mode", "theme"});
  AppPreferences p;
  // Every read in the braced list runs before any status is checked, so later fields are still
  // read after an earlier one fails. A missing key leaves the default from AppPreferences in
  // place.
  for (Status s : {f.optional("auto_connect_on_launch", p.auto_connect_on_launch),
                   f.optional("launch_on_startup", p.launch_on_startup),
                   f.optional("kill_switch_enabled", p.kill_switch_enabled),
                   f.optional("notifications_enabled", p.notifications_enabled),
                   f.optional("custom_dns", p.custom_dns),
                   f.optional("minimize_to_tray_on_close", p.minimize_to_tray_on_close),
                   f.optional("bonding_mode", p.bonding_mode), f.optional("theme", p.theme)}) {
    // Returns only the first failure in list order; the partly filled p is discarded.
    if (!s) return s.error();
  }
  return p;
}

Result<RecentConnection> recent_from_json(const ordered_json& value) {
  // Unlike the preferences reader, all four keys are required; for example, an object without
  // "city" is rejected.
  json::Fields f(value, "struct RecentConnection", {"server_id", "city", "country_code", "connected_at"});
  RecentConnection r;
  for (Status s : {f.required("server_id", r.server_id), f.required("city", r.city),
                   f.required("country_code", r.country_code), f.required("connected_at", r.connected_at)}) {
    if (!s) return s.error();
  }
  return r;
}

Result<std::vector<RecentConnection>> recents_from_json(const ordered_json& value) {
  // The type is checked before the loop because iterating an object would yield its values; an
  // object must be rejected, not read as a list.
  if (!value.is_array()) {
    return AppError::other(fmt::format("invalid type: {}, expected a sequence", json::type_name(value)));
  }
  std::vector<RecentConnection> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto r = recent_from_json(item);
    // One bad element fails the whole list; no partial list is returned.
    if (!r) return r.error();
    out.push_back(std::move(*r));
  }
  return out;
}

Result<std::vector<Uuid>> favorites_from_json(const ordered_json& value) {
  if (!value.is_array()) {
    return AppError::other(fmt::format("invalid type: {}, expected a sequence", json::type_name(value)));
  }
  std::vector<Uuid> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto id = json::read_uuid(item, "server id");
    if (!id) return id.error();
    out.push_back(*id);
  }
  return out;
}

namespace {
// T is passed explicitly because it cannot be deduced from Read. A strict-parse error is returned
// unchanged, and the reader only ever sees a fully parsed document.
template <typename T, typename Read>
Result<T> parse_with(std::string_view text, Read read) {
  auto doc = json::parse_strict(text);
  if (!doc) return doc.error();
  return read(*doc);
}
}  // namespace

Result<AppPreferences> parse_preferences(std::string_view text) {
  return parse_with<AppPreferences>(text, preferences_from_json);
}
Result<std::vector<RecentConnection>> parse_recents(std::string_view text) {
  return parse_with<std::vector<RecentConnection>>(text, recents_from_json);
}
Result<std::vector<Uuid>> parse_favorites(std::string_view text) {
  return parse_with<std::vector<Uuid>>(text, favorites_from_json);
}

// Never fails. Text that does not parse, or is not an array, gives an empty list. Elements that
// are not server ids are skipped, so ["<id>","x"] yields one id, where parse_favorites would
// reject the whole list.
std::vector<Uuid> readable_favorites(std::string_view text) {
  std::vector<Uuid> out;
  auto doc = json::parse_strict(text);
  if (!doc || !doc->is_array()) return out;
  for (const auto& item : *doc) {
    // A failed read_uuid is dropped without its error, and the loop goes on to the next element.
    if (auto id = json::read_uuid(item, "server id")) out.push_back(*id);
  }
  return out;
}

}  // namespace quorvel::app
