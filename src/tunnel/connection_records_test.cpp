/*
 * Checks the JSON texts of the connection records byte for byte: exact key order, lowercase ids,
 * null for absent optionals, string escaping, the U+FFFD replacement, and the state/info/stats
 * nesting of a status reply.
 */
#include "tunnel/connection_records.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quorvel::tunnel {
namespace {

// Dereferences the parse result directly, so it is fed only literal UUID texts that parse.
Uuid uuid(const char* text) { return *Uuid::parse(text); }

// Leaves relay_path empty, bonding off and the token unset, which the first test's expected text
// depends on.
ConnectionInfo sample_info() {
  ConnectionInfo info;
  info.session_id = uuid("0B9A5E0C-3F1D-4C2A-9E7B-1D2C3B4A5F60");
  info.assigned_ip = "10.66.0.2";
  info.server_public_key = "pub+key/=";
  info.endpoint = "203.0.113.5:51820";
  info.entry_server = {uuid("11111111-1111-1111-1111-111111111111"), "de1.example", "Berlin", "Europe", "DE"};
  info.exit_server = {uuid("22222222-2222-2222-2222-222222222222"), "us1.example", "Dallas", "America", "US"};
  info.dns = {"1.1.1.1", "8.8.8.8"};
  return info;
}

TEST(ConnectionInfoJson, WritesEveryKeyInOrderWithNullTokenAndEmptyPath) {
  // Comparing the whole text pins the key order, and the uppercase session id comes out lowercase.
  EXPECT_EQ(connection_info_to_json(sample_info()),
            R"({"session_id":"0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60","assigned_ip":"10.66.0.2",)"
            R"("server_public_key":"pub+key/=","endpoint":"203.0.113.5:51820",)"
            R"("entry_server":{"id":"11111111-1111-1111-1111-111111111111","hostname":"de1.example",)"
            R"("city":"Berlin","region":"Europe","country_code":"DE"},)"
            R"("exit_server":{"id":"22222222-2222-2222-2222-222222222222","hostname":"us1.example",)"
            R"("city":"Dallas","region":"America","country_code":"US"},)"
            R"("relay_path":[],"dns":["1.1.1.1","8.8.8.8"],"bonding_enabled":false,"bonding_session_token":null})");
}

TEST(ConnectionInfoJson, WritesRelayPathAndBondingToken) {
  ConnectionInfo info = sample_info();
  // The path reuses the exit server's id, and the AAAAAAAA entry shows that path ids are
  // lowercased too.
  info.relay_path = {uuid("AAAAAAAA-0000-0000-0000-00000000000B"), info.exit_server.id};
  info.bonding_enabled = true;
  info.bonding_session_token = "5d4c3b2a-0000-4000-8000-000000000001";
  const std::string json = connection_info_to_json(info);
  EXPECT_NE(json.find(R"("relay_path":["aaaaaaaa-0000-0000-0000-00000000000b","22222222-2222-2222-2222-222222222222"])"),
            std::string::npos)
      << json;
  // The closing brace right after the token shows it is the last key of the object.
  EXPECT_NE(json.find(R"("bonding_enabled":true,"bonding_session_token":"5d4c3b2a-0000-4000-8000-000000000001"})"),
            std::string::npos)
      << json;
}

TEST(ConnectionStateJson, PlainStatesAreBareStringsAndErrorCarriesEscapedMessage) {
  const struct {
    ConnectionState state;
    const char* json;
  } cases[] = {
      {ConnectionState(), R"("disconnected")"},
      {ConnectionState::connecting(), R"("connecting")"},
      {ConnectionState::connected(), R"("connected")"},
      {ConnectionState::disconnecting(), R"("disconnecting")"},
      {ConnectionState::reconnecting(), R"("reconnecting")"},
      {ConnectionState::error("Tunnel error: \"udp\"\n"), R"({"error":{"message":"Tunnel error: \"udp\"\n"}})"},
      // Text from outside the program that is not UTF-8 still gives a record.
      {ConnectionState::error("bad \xff byte"), "{\"error\":{\"message\":\"bad \xef\xbf\xbd byte\"}}"},
  };
  // The escaped quote and newline come back as \" and \n, and the \xff byte comes back as EF BF
  // BD, the UTF-8 of U+FFFD, instead of the dump throwing.
  for (const auto& c : cases) EXPECT_EQ(connection_state_to_json(c.state), c.json);
}

TEST(ConnectionStatusJson, NullInfoAndStatsBeforeAnyConnection) {
  // A default status has the disconnected state and no info or stats, so both are written as null.
  EXPECT_EQ(connection_status_to_json({}), R"({"state":"disconnected","info":null,"stats":null})");
}

TEST(ConnectionStatusJson, EmbedsInfoAndStatsWithUtcTime) {
  using namespace std::chrono;
  TrafficStats stats{.bytes_tx = 1420, .bytes_rx = 2840, .duration_secs = 7};
  // The 5 ms part must show up as .005, with the time ending in Z.
  stats.connected_since = system_clock::time_point(sys_days(2026y / 12 / 15) + 5h + 26min + 28s + 5ms);
  ConnectionStatus status{.state = ConnectionState::connected(), .info = sample_info(), .stats = stats};
  const std::string json = connection_status_to_json(status);
  // rfind with start 0 can match only at the beginning, so this is a starts-with check on the
  // state and the first info key.
  EXPECT_EQ(json.rfind(R"({"state":"connected","info":{"session_id":"0b9a5e0c-)", 0), 0u) << json;
  const std::string tail =
      R"("bonding_session_token":null},"stats":{"bytes_tx":1420,"bytes_rx":2840,"duration_secs":7,)"
      R"("connected_since":"2026-12-15T05:26:28.005Z"}})";
  // Guards the substr below: a shorter text would make its start position wrap around and substr
  // throw.
  ASSERT_GE(json.size(), tail.size());
  EXPECT_EQ(json.substr(json.size() - tail.size()), tail);
}

}  // namespace
}  // namespace quorvel::tunnel
