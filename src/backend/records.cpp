/*
 * Converts backend records between ordered_json and structs. Parsing goes from text through
 * parse_json_text, with duplicates refused, into the *_from_json readers, which are built on small
 * field helpers. Each helper returns an AppError::Other naming the key, and the first failing
 * field ends the parse with its error. Because ordered_json keeps insertion order, each to_json
 * writes its keys in the order of its assignments.
 */
#include "backend/records.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "backend/json_text.h"

namespace quorvel::backend {
namespace {

using nlohmann::ordered_json;

// Names used in error texts. Signed and unsigned integers both read "integer"; kinds without a
// case, such as discarded or binary, read "value".
std::string type_name(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::null: return "null";
    case ordered_json::value_t::boolean: return "boolean";
    case ordered_json::value_t::string: return "string";
    case ordered_json::value_t::array: return "array";
    case ordered_json::value_t::object: return "object";
    case ordered_json::value_t::number_float: return "floating point";
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned: return "integer";
    default: return "value";
  }
}

// For example, key "port" holding "x" with expected "a 32-bit integer" gives "invalid type for
// `port`: string, expected a 32-bit integer".
AppError wrong_type(std::string_view key, const ordered_json& v, std::string_view expected) {
  return AppError::other("invalid type for `" + std::string(key) + "`: " + type_name(v) + ", expected " +
                         std::string(expected));
}

// Returns a pointer into `obj`, which is valid only while `obj` lives unchanged. Callers check
// that `obj` is an object before using it.
Result<const ordered_json*> field(const ordered_json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return AppError::other("missing field `" + std::string(key) + "`");
  return &*it;
}

Status expect_object(const ordered_json& v, std::string_view what) {
  if (!v.is_object())
    return AppError::other("invalid type: " + type_name(v) + ", expected " + std::string(what));
  return ok();
}

Result<std::string> text_field(const ordered_json& obj, std::string_view key) {
  auto f = field(obj, key);
  if (!f) return f.error();
  if (!(*f)->is_string()) return wrong_type(key, **f, "a string");
  return (*f)->get<std::string>();
}

// A text that is not a UUID is not echoed back; the error names only the key.
Result<Uuid> uuid_field(const ordered_json& obj, std::string_view key) {
  auto t = text_field(obj, key);
  if (!t) return t.error();
  auto id = Uuid::parse(*t);
  if (!id) return AppError::other("invalid value for `" + std::string(key) + "`: expected a UUID");
  return *id;
}

// nlohmann stores non-negative integers as unsigned and negative ones as integer, so both branches
// are needed. For example, 4294967296 is unsigned and above 2147483647, so it is refused, while -5
// is in range. A float such as 443.0 fails both checks and is reported as "floating point".
Result<std::int32_t> i32_field(const ordered_json& obj, std::string_view key) {
  auto f = field(obj, key);
  if (!f) return f.error();
  const ordered_json& v = **f;
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(hi))
      return AppError::other("invalid value for `" + std::string(key) + "`: " + std::to_string(n) +
                             " is out of the 32-bit range");
    return static_cast<std::int32_t>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < lo || n > hi)
      return AppError::other("invalid value for `" + std::string(key) + "`: " + std::to_string(n) +
                             " is out of the 32-bit range");
    return static_cast<std::int32_t>(n);
  }
  return wrong_type(key, v, "a 32-bit integer");
}

// Integers are accepted too and converted to double.
Result<double> f64_field(const ordered_json& obj, std::string_view key) {
  auto f = field(obj, key);
  if (!f) return f.error();
  if (!(*f)->is_number()) return wrong_type(key, **f, "a number");
  return (*f)->get<double>();
}

}  // namespace

ordered_json to_json(const AuthUser& user) {
  ordered_json j = ordered_json::object();
  j["id"] = user.id.to_string();
  j["email"] = user.email;
  return j;
}

ordered_json to_json(const TokenPair& tokens) {
  ordered_json j = ordered_json::object();
  j["access_token"] = tokens.access_token;
  j["refresh_token"] = tokens.refresh_token;
  return j;
}

ordered_json to_json(const AuthResponse& response) {
  ordered_json j = ordered_json::object();
  j["access_token"] = response.access_token;
  j["refresh_token"] = response.refresh_token;
  j["user"] = to_json(response.user);
  return j;
}

ordered_json to_json(const RelayServer& s) {
  ordered_json j = ordered_json::object();
  j["id"] = s.id.to_string();
  j["hostname"] = s.hostname;
  j["region"] = s.region;
  j["city"] = s.city;
  j["country_code"] = s.country_code;
  j["public_ip"] = s.public_ip;
  j["wireguard_port"] = s.wireguard_port;
  j["quic_port"] = s.quic_port;
  j["current_clients"] = s.current_clients;
  j["max_clients"] = s.max_clients;
  j["status"] = s.status;
  j["latitude"] = s.latitude;
  j["longitude"] = s.longitude;
  return j;
}

ordered_json to_json(const ServerSummary& s) {
  ordered_json j = ordered_json::object();
  j["id"] = s.id.to_string();
  j["hostname"] = s.hostname;
  j["city"] = s.city;
  j["region"] = s.region;
  j["country_code"] = s.country_code;
  return j;
}

ordered_json to_json(const LatencyResult& r) {
  ordered_json j = ordered_json::object();
  j["server_id"] = r.server_id.to_string();
  j["latency_ms"] = r.latency_ms;
  return j;
}

// Keeps the vector's order, and an empty vector gives [].
ordered_json to_json(const std::vector<RelayServer>& servers) {
  ordered_json j = ordered_json::array();
  for (const auto& s : servers) j.push_back(to_json(s));
  return j;
}

// The id is checked before the email, so a record missing both reports `id`.
Result<AuthUser> auth_user_from_json(const ordered_json& v) {
  if (auto s = expect_object(v, "struct AuthUser"); !s) return s.error();
  auto id = uuid_field(v, "id");
  if (!id) return id.error();
  auto email = text_field(v, "email");
  if (!email) return email.error();
  return AuthUser{*id, std::move(*email)};
}

// Fields are read in a fixed order: id, the five texts, the four integers, then status, latitude
// and longitude. Each loop writes through a pointer into `out`. A record with several problems
// reports only the first in that order.
Result<RelayServer> relay_server_from_json(const ordered_json& v) {
  if (auto s = expect_object(v, "struct RelayServer"); !s) return s.error();
  RelayServer out;
  auto id = uuid_field(v, "id");
  if (!id) return id.error();
  out.id = *id;
  for (auto [key, target] : {std::pair<const char*, std::string*>{"hostname", &out.hostname},
                             {"region", &out.region},
                             {"city", &out.city},
                             {"country_code", &out.country_code},
                             {"public_ip", &out.public_ip}}) {
    auto t = text_field(v, key);
    if (!t) return t.error();
    *target = std::move(*t);
  }
  for (auto [key, target] : {std::pair<const char*, std::int32_t*>{"wireguard_port", &out.wireguard_port},
                             {"quic_port", &out.quic_port},
                             {"current_clients", &out.current_clients},
                             {"max_clients", &out.max_clients}}) {
    auto n = i32_field(v, key);
    if (!n) return n.error();
    *target = *n;
  }
  auto status = text_field(v, "status");
  if (!status) return status.error();
  out.status = std::move(*status);
  auto lat = f64_field(v, "latitude");
  if (!lat) return lat.error();
  out.latitude = *lat;
  auto lon = f64_field(v, "longitude");
  if (!lon) return lon.error();
  out.longitude = *lon;
  return out;
}

Result<AuthUser> parse_auth_user(std::string_view json_text) {
  auto v = parse_json_text(json_text, true);
  if (!v) return v.error();
  return auth_user_from_json(*v);
}

// `user` must itself be an object. Errors from inside it name only the inner key, so a missing
// user email reads "missing field `email`".
Result<AuthResponse> parse_auth_response(std::string_view json_text) {
  auto v = parse_json_text(json_text, true);
  if (!v) return v.error();
  if (auto s = expect_object(*v, "struct AuthResponse"); !s) return s.error();
  auto access = text_field(*v, "access_token");
  if (!access) return access.error();
  auto refresh = text_field(*v, "refresh_token");
  if (!refresh) return refresh.error();
  auto user_value = field(*v, "user");
  if (!user_value) return user_value.error();
  auto user = auth_user_from_json(**user_value);
  if (!user) return user.error();
  return AuthResponse{std::move(*access), std::move(*refresh), std::move(*user)};
}

Result<TokenPair> parse_token_pair(std::string_view json_text) {
  auto v = parse_json_text(json_text, true);
  if (!v) return v.error();
  // A non-object reply is reported with the label "struct RefreshResponse".
  if (auto s = expect_object(*v, "struct RefreshResponse"); !s) return s.error();
  auto access = text_field(*v, "access_token");
  if (!access) return access.error();
  auto refresh = text_field(*v, "refresh_token");
  if (!refresh) return refresh.error();
  return TokenPair{std::move(*access), std::move(*refresh)};
}

Result<RelayServer> parse_relay_server(std::string_view json_text) {
  auto v = parse_json_text(json_text, true);
  if (!v) return v.error();
  return relay_server_from_json(*v);
}

// One bad row fails the whole list, and the error does not say which row. An empty array gives an
// empty vector.
Result<std::vector<RelayServer>> parse_relay_servers(std::string_view json_text) {
  auto v = parse_json_text(json_text, true);
  if (!v) return v.error();
  if (!v->is_array()) return AppError::other("invalid type: " + type_name(*v) + ", expected a sequence");
  std::vector<RelayServer> out;
  out.reserve(v->size());
  for (const auto& row : *v) {
    auto s = relay_server_from_json(row);
    if (!s) return s.error();
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace quorvel::backend
