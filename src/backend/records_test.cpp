/*
 * Checks the strict readers and the ordered writers declared in records.h. kRow is one valid relay
 * row, and `with` derives every variant by replacing one fragment of it, so each case isolates a
 * single rule and compares the exact error text. The cases fix the 32-bit integer bounds, the type
 * names used in messages, the rejection of duplicate keys even inside ignored members, the failure
 * of a whole list on one bad row, and the rejection of anything after the JSON value, a NUL byte
 * included.
 */
#include "backend/records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvel::backend {
namespace {

// One valid row; each case below changes one thing.
constexpr const char* kRow =
    R"({"id":"0B9A5E0C3F1D4C2A9E7B1D2C3B4A5F60","hostname":"h","region":"r","city":"c","country_code":"DE",)"
    R"("public_ip":"192.0.2.1","wireguard_port":51820,"quic_port":443,"current_clients":-5,"max_clients":2147483647,)"
    R"("status":"online","latitude":50,"longitude":-8.5})";

// Replaces only the first occurrence of `from`. A fragment that is not in kRow fails the
// expectation, and std::string::replace at npos then throws std::out_of_range, so a mistyped
// fragment cannot pass as an unchanged row.
std::string with(std::string_view from, std::string_view to) {
  std::string row = kRow;
  auto at = row.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return row.replace(at, from.size(), to);
}

// The id is read in upper-case form without hyphens and written lower-case and hyphenated.
// Latitude arrives as the integer 50 and leaves as 50.0 because the field is a double. The -5
// client count shows that negative values are accepted.
TEST(RelayServerTest, ReadsAndWritesInRecordOrder) {
  auto s = parse_relay_server(kRow);
  // The streamed text is evaluated only when the assertion fails, which is only when s holds an
  // error, so error() is never read from a success.
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->current_clients, -5);
  EXPECT_EQ(s->max_clients, 2147483647);
  EXPECT_DOUBLE_EQ(s->latitude, 50.0);
  EXPECT_EQ(to_json(*s).dump(),
            R"({"id":"0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60","hostname":"h","region":"r","city":"c","country_code":"DE",)"
            R"("public_ip":"192.0.2.1","wireguard_port":51820,"quic_port":443,"current_clients":-5,)"
            R"("max_clients":2147483647,"status":"online","latitude":50.0,"longitude":-8.5})");
}

// kRow itself holds 2147483647, the largest 32-bit value; 2147483648 and -2147483649 lie one past
// each end. Neither a fraction such as 443.5 nor a quoted number is coerced to an integer, and an
// unlisted member is skipped however deep its content.
TEST(RelayServerTest, ReadingRules) {
  struct Case {
    std::string json;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {with(R"("status":"online")", R"("status":"online","extra":[1,{"x":null}])"), nullptr},
      {with(R"("max_clients":2147483647)", R"("max_clients":null)"),
       "invalid type for `max_clients`: null, expected a 32-bit integer"},
      {with(R"("max_clients":2147483647)", R"("max_clients":2147483648)"),
       "invalid value for `max_clients`: 2147483648 is out of the 32-bit range"},
      {with(R"("current_clients":-5)", R"("current_clients":-2147483649)"),
       "invalid value for `current_clients`: -2147483649 is out of the 32-bit range"},
      {with(R"("quic_port":443)", R"("quic_port":443.5)"),
       "invalid type for `quic_port`: floating point, expected a 32-bit integer"},
      {with(R"("wireguard_port":51820)", R"("wireguard_port":"51820")"),
       "invalid type for `wireguard_port`: string, expected a 32-bit integer"},
      {with(R"(,"latitude":50)", ""), "missing field `latitude`"},
      {with(R"("longitude":-8.5)", R"("longitude":"x")"), "invalid type for `longitude`: string, expected a number"},
      {with(R"("hostname":"h")", R"("hostname":"h","hostname":"h")"), "duplicate field `hostname`"},
      {with(R"("id":"0B9A5E0C3F1D4C2A9E7B1D2C3B4A5F60")", R"("id":"0b9a5e0c")"), "invalid value for `id`: expected a UUID"},
      {"[]", "invalid type: array, expected struct RelayServer"},
  };
  for (const auto& c : cases) {
    auto s = parse_relay_server(c.json);
    if (!c.error) {
      EXPECT_TRUE(s) << c.json << ": " << s.error().text();
    } else {
      // ASSERT stops the case before error() could be read from an accepted row.
      ASSERT_FALSE(s) << c.json;
      EXPECT_EQ(s.error().text(), c.error) << c.json;
    }
  }
}

// An empty array gives an empty vector and two valid rows give two. A null in the second row fails
// the whole list, with no partial result, and a lone object is refused as not a sequence.
TEST(RelayServerTest, OneBadRowFailsTheList) {
  EXPECT_TRUE(parse_relay_servers("[]").value().empty());
  auto two = parse_relay_servers(std::string("[") + kRow + "," + kRow + "]");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  auto bad = parse_relay_servers(std::string("[") + kRow + "," + with(R"("max_clients":2147483647)", R"("max_clients":null)") + "]");
  ASSERT_FALSE(bad);
  auto object = parse_relay_servers(kRow);
  ASSERT_FALSE(object);
  EXPECT_EQ(object.error().text(), "invalid type: object, expected a sequence");
  // A duplicate key deep inside an ignored member still makes the text invalid.
  auto nested = parse_relay_servers(std::string("[") + with(R"("status":"online")", R"("status":"online","x":{"a":1,"a":2})") + "]");
  ASSERT_FALSE(nested);
  // The message names the inner key `a`, not the ignored member that holds it.
  EXPECT_EQ(nested.error().text(), "duplicate field `a`");
  // The same key in sibling objects is fine.
  EXPECT_TRUE(parse_relay_servers(std::string("[") + with(R"("status":"online")", R"("status":"online","x":[{"a":1},{"a":2}])") + "]"));
}

// ServerSummary is built with city before region, and its keys are written in that same order.
// latency_ms 42 is written as a plain integer.
TEST(RecordsTest, JsonForms) {
  const Uuid id = *Uuid::parse("0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60");
  EXPECT_EQ(to_json(AuthUser{id, "a@b"}).dump(), R"({"id":"0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60","email":"a@b"})");
  EXPECT_EQ(to_json(ServerSummary{id, "h", "city", "region", "DE"}).dump(),
            R"({"id":"0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60","hostname":"h","city":"city","region":"region","country_code":"DE"})");
  EXPECT_EQ(to_json(LatencyResult{id, 42}).dump(), R"({"server_id":"0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60","latency_ms":42})");
  EXPECT_EQ(to_json(TokenPair{"a", "r"}).dump(), R"({"access_token":"a","refresh_token":"r"})");
}

// The reply carries members the records lack (expires_in, phone), which are skipped. Its id in
// urn:uuid: form is accepted and written back in the plain hyphenated form.
TEST(RecordsTest, AuthReplies) {
  auto r = parse_auth_response(
      R"({"access_token":"a","expires_in":1,"refresh_token":"r","user":{"id":"urn:uuid:0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60","email":"e","phone":""}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->user.id.to_string(), "0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60");
  // Every case must fail; a null error leaves the exact text open but still requires it to be
  // non-empty.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"access_token":"a","refresh_token":"r"})", "missing field `user`"},
      {R"({"access_token":"a","refresh_token":"r","user":null})", "invalid type: null, expected struct AuthUser"},
      {R"({"access_token":1,"refresh_token":"r","user":{}})", "invalid type for `access_token`: integer, expected a string"},
      {"\xEF\xBB\xBF{}", nullptr},  // a BOM is not JSON: some syntax error text
      {"{} x", nullptr},
  };
  for (const auto& c : cases) {
    auto p = parse_auth_response(c.json);
    ASSERT_FALSE(p) << c.json;
    if (c.error) {
      EXPECT_EQ(p.error().text(), c.error);
    }
    EXPECT_FALSE(p.error().text().empty());
  }
  // A NUL byte is no end of the text: what follows it makes the reply no JSON.
  using namespace std::string_view_literals;
  EXPECT_FALSE(parse_auth_response(
      R"({"access_token":"a","refresh_token":"r","user":{"id":"0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60","email":"e"}})"
      "\0<html>oops</html>"sv));
  // Even a single trailing NUL fails, and a list followed by a NUL and another value fails too.
  EXPECT_FALSE(parse_token_pair(R"({"access_token":"a","refresh_token":"r"})" "\0"sv));
  EXPECT_FALSE(parse_relay_servers("[]\0[1]"sv));
}

}  // namespace
}  // namespace quorvel::backend
