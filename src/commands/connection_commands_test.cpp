#include "commands/connection_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "app/user_files.h"
#include "backend/credentials.h"
#include "backend/testing/stand_in.h"
#include "commands/server_commands.h"
#include "commands/session_tokens.h"
#include "commands/testing/command_fakes.h"
#include "util/blocking.h"

namespace quorvel::commands {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// A reply read_client_config accepts. Every failure row edits one field of it, so a change here
// reaches every row. It has no exit_server and an empty relay_path, so those take their defaults.
Json good_reply() {
  return Json::parse(R"({
    "session_id": "11111111-2222-4333-8444-555555555555",
    "assigned_ip": "10.66.0.2",
    "wireguard_config": {"interface": {"dns": "10.66.0.1, 9.9.9.9"},
                         "peer": {"public_key": "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",
                                  "endpoint": "127.0.0.1:51820"}},
    "entry_server": {"id": "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "hostname": "fra", "city": "Frankfurt",
                     "region": "Europe", "country_code": "DE"},
    "relay_path": []
  })");
}

// Each row changes one part of a good reply.
TEST(ReadClientConfig, MalformedRepliesFailWithTheirTextInOrder) {
  // A row names a JSON pointer into good_reply, the value to put there, and the start of the
  // expected display text. A null value means the field is removed rather than set to null.
  const struct {
    const char* pointer;
    Json value;
    const char* error;  // display text
  } rows[] = {
      {"/assigned_ip", nullptr, "Network error: Missing assigned_ip in response"},
      {"/assigned_ip", 10, "Network error: Missing assigned_ip in response"},
      {"/assigned_ip", "10.66.0", "Network error: Invalid assigned_ip: invalid IPv4 address syntax"},
      {"/assigned_ip", "::1", "Network error: Invalid assigned_ip: invalid IPv4 address syntax"},
      {"/wireguard_config/peer/public_key", nullptr, "Network error: Missing server public_key in response"},
      {"/wireguard_config/peer", "text", "Network error: Missing server public_key in response"},
      {"/wireguard_config/peer/endpoint", 51820, "Network error: Missing endpoint in response"},
      {"/wireguard_config/peer/endpoint", "127.0.0.1", "Network error: Invalid endpoint: invalid socket address syntax"},
      {"/wireguard_config/peer/endpoint", "relay.test:51820",
       "Network error: Invalid endpoint: invalid socket address syntax"},
      {"/wireguard_config/peer/endpoint", "127.0.0.1:65536",
       "Network error: Invalid endpoint: invalid socket address syntax"},
      {"/wireguard_config/peer/public_key", "AQID!", "Network error: Invalid server public key: "},
      {"/wireguard_config/peer/public_key", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw==",
       "Network error: Server public key must be 32 bytes"},
  };
  for (const auto& row : rows) {
    Json reply = good_reply();
    // Removal goes through the parent object: for "/wireguard_config/peer/public_key" this erases
    // the key "public_key" from the peer object.
    if (row.value.is_null()) {
      auto pointer = Json::json_pointer(row.pointer);
      reply[pointer.parent_pointer()].erase(pointer.back());
    } else {
      // Any other value replaces what is there; replacing the whole peer object with a string
      // reads as a missing public_key, as its row expects.
      reply[Json::json_pointer(row.pointer)] = row.value;
    }
    auto config = read_client_config(reply);
    ASSERT_FALSE(config) << row.pointer;
    EXPECT_EQ(config.error().kind(), AppError::Kind::Network);
    // A prefix match, because the bad-key row's text ends with the decoder's own message, which
    // the row leaves out.
    EXPECT_THAT(config.error().display(), ::testing::StartsWith(row.error)) << row.pointer;
  }
  // The first problem wins: no address and no key reports the address.
  Json both = good_reply();
  both.erase("assigned_ip");
  both["wireguard_config"].erase("peer");
  // text() is the message without the "Network error: " prefix that display() adds, as the rows
  // above show.
  EXPECT_EQ(read_client_config(both).error().text(), "Missing assigned_ip in response");
}

TEST(ReadClientConfig, OptionalFieldsTakeTheirDefaults) {
  auto config = read_client_config(good_reply());
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_EQ(config->dns, (std::vector<std::string>{"10.66.0.1", "9.9.9.9"}));
  EXPECT_EQ(config->session_id.to_string(), "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(config->endpoint_port, 51820);
  EXPECT_EQ(config->server_public_key[0], 1);
  EXPECT_EQ(config->server_public_key[31], 32);
  EXPECT_EQ(config->entry_server.city, "Frankfurt");
  EXPECT_EQ(config->exit_server, (backend::ServerSummary{Uuid{}, "unknown", "unknown", "unknown", "??"}));

  Json reply = good_reply();
  reply.erase("session_id");
  reply["wireguard_config"]["interface"].erase("dns");
  // Entries that are not UUID strings (7 and "nope") are dropped, so the two valid ids remain in
  // their order.
  reply["relay_path"] = Json::parse(R"(["6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", 7, "nope",
                                        "0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60"])");
  // A bracketed IPv6 endpoint is accepted and keeps its port.
  reply["wireguard_config"]["peer"]["endpoint"] = "[::1]:51820";
  config = read_client_config(reply);
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_EQ(config->dns, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  // The high nibble of byte 6 is the UUID version. The next line shows each read draws a new
  // random id.
  EXPECT_EQ(config->session_id.bytes[6] >> 4, 4);  // a fresh version-4 id
  EXPECT_NE(config->session_id, read_client_config(reply)->session_id);
  ASSERT_EQ(config->relay_path.size(), 2u);
  EXPECT_EQ(config->relay_path[1].to_string(), "0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60");
  EXPECT_TRUE(config->endpoint_address.is_v6());

  reply["wireguard_config"]["interface"]["dns"] = ",1.1.1.1 ,, ";
  EXPECT_EQ(read_client_config(reply)->dns, (std::vector<std::string>{"", "1.1.1.1", "", ""}));
}

// Only integers from 0 to 65535 are kept. 65536, -1, 51830.5, the string "51830", null and 2^63
// all leave the port absent, and the reply still parses.
TEST(ReadClientConfig, BondingPortOutsideSixteenBitsIsAbsent) {
  const struct {
    Json port;
    std::optional<std::uint16_t> expected;
  } rows[] = {
      {0, 0}, {51830, 51830}, {65535, 65535}, {65536, std::nullopt}, {65537, std::nullopt},
      {-1, std::nullopt}, {51830.5, std::nullopt}, {"51830", std::nullopt}, {nullptr, std::nullopt},
      {Json(std::uint64_t{1} << 63), std::nullopt},
  };
  for (const auto& row : rows) {
    Json reply = good_reply();
    reply["bonding_port"] = row.port;
    auto config = read_client_config(reply);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->bonding_port, row.expected) << row.port.dump();
  }
}

// The connection commands against the backend stand-in, with a tunnel
// manager over a recording platform and the runtime on two threads.
class ConnectionCommandsTest : public ::testing::Test {
 public:
  // The same user's pair goes into both the credential store and AppState, so connect finds a
  // token in either. The log is cleared last, so requests() shows only what the test itself
  // causes.
  void SetUp() override {
    ASSERT_TRUE(backend_.start()) << backend_.failure();
    services_.supabase = std::make_shared<backend::SupabaseClient>(backend_.base_url(), testing::stand_in_anon_key());
    services_.app_state = app::AppState::create();
    services_.tunnel = std::make_shared<AsyncRwLock<tunnel::TunnelManager>>(platform_);
    services_.credentials = store_;
    services_.folders = folders_;
    services_.events = &events_;
    // Set long so that, after the first beat that comes at once, no further heartbeat enters the
    // request log during a test.
    services_.heartbeat_interval = 1h;
    // Two threads run the io_context. The work guard below keeps run() from returning while the
    // context is idle between tasks.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto signed_up = run(services_.supabase->sign_up("connect@example.test", "secret-pass"));
    ASSERT_TRUE(signed_up) << signed_up.error().display();
    tokens_ = {signed_up->access_token, signed_up->refresh_token};
    ASSERT_TRUE(backend::store_tokens(*store_, tokens_.access_token, tokens_.refresh_token));
    run([this]() -> asio::awaitable<void> {
      auto app = co_await services_.app_state->write();
      app->access_token = tokens_.access_token;
      app->refresh_token = tokens_.refresh_token;
    }());
    backend_.clear_log();
  }
  // Waits up to 500 × 10 ms = 5 s for blocking calls, then releases the work guard, stops the
  // context and joins the threads.
  void TearDown() override {
    // A blocking call still out (the first heartbeat) must not come back to
    // a runtime that is gone.
    for (int i = 0; i < 500 && blocking_calls_in_flight() > 0; ++i) std::this_thread::sleep_for(10ms);
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Starts `task` on the runtime; the value arrives in `out` when the future is ready.
  template <typename T>
  std::future<void> spawn(asio::awaitable<T> task, std::shared_ptr<std::optional<T>> out) {
    // The result goes into a shared optional, so it outlives this coroutine and the caller reads
    // it after the future is ready.
    auto body = [](asio::awaitable<T> task, std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
      out->emplace(co_await std::move(task));
    };
    // With use_future, get() returns once the body finishes, or rethrows what escaped from it.
    return asio::co_spawn(io_, body(std::move(task), std::move(out)), asio::use_future);
  }
  void run(asio::awaitable<void> task) { asio::co_spawn(io_, std::move(task), asio::use_future).get(); }
  // Clears only AppState's copy, so a following connect depends on what the store holds.
  void forget_app_tokens() {
    run([this]() -> asio::awaitable<void> {
      auto app = co_await services_.app_state->write();
      app->access_token.reset();
      app->refresh_token.reset();
    }());
  }
  template <typename T>
  T run(asio::awaitable<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    spawn(std::move(task), out).get();
    // The future is ready, so the optional holds the value.
    return std::move(**out);
  }
  app::CommandResult connect() { return run(commands::connect(services_, std::nullopt, std::nullopt)); }
  app::CommandResult disconnect() { return run(commands::disconnect(services_)); }
  // Dereferences the answer, so it assumes get_connection_status succeeded.
  Json status() { return *run(get_connection_status(services_)); }
  tunnel::ConnectionState state() {
    return run([this]() -> asio::awaitable<tunnel::ConnectionState> {
      co_return (co_await services_.app_state->read())->connection_state;
    }());
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    // State events are compared by their JSON payload; force-logout is recorded by name, since its
    // payload is not checked.
    for (const auto& e : events_.events()) out.push_back(e.name == "force-logout" ? e.name : e.payload);
    return out;
  }
  // "METHOD path" of each backend request.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& entry : backend_.log()) {
      std::string path = entry["path"].get<std::string>();
      // The query string is cut off, so a filtered PATCH compares as its path alone.
      out.push_back(entry["method"].get<std::string>() + " " + path.substr(0, path.find('?')));
    }
    return out;
  }
  // Ordered by created_at, so row 0 is the first session made.
  Json session_rows() { return backend_.sql("SELECT id, status FROM user_sessions ORDER BY created_at"); }
  void set_bonding_preference(const std::string& mode) {
    app::AppPreferences prefs;
    prefs.bonding_mode = mode;
    // Writes the preferences file in the temporary folders, where connect reads the bonding mode.
    ASSERT_TRUE(app::UserFiles(folders_).save_preferences(prefs));
  }

  // First, so it outlives the sockets the recorded packet loops keep.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  testing::StandIn backend_;
  std::shared_ptr<testing::MemoryCredentialStore> store_ = std::make_shared<testing::MemoryCredentialStore>();
  std::shared_ptr<testing::TempFolders> folders_ = std::make_shared<testing::TempFolders>();
  std::shared_ptr<testing::RecordingTunnelPlatform> platform_ = std::make_shared<testing::RecordingTunnelPlatform>();
  app::RecordingEventEmitter events_;
  CommandServices services_;
  backend::TokenPair tokens_;
  std::vector<std::thread> threads_;
};

// A full round: idle status, connect, status while up, a refused second connect, disconnect, and a
// disconnect with nothing up.
TEST_F(ConnectionCommandsTest, ConnectAndDisconnectAnnounceStoreAndEndTheSession) {
  EXPECT_EQ(status().dump(), R"({"state":"disconnected","info":null,"stats":null})");

  auto info = connect();
  ASSERT_TRUE(info) << info.error().display();
  // Payloads are JSON strings, so the state names carry their quotes.
  EXPECT_EQ(events(), (std::vector<std::string>{R"("connecting")", R"("connected")"}));
  const Json& j = *info;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The answer is an ordered JSON object, so its key order is part of what the page gets.
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "assigned_ip", "server_public_key", "endpoint",
                                             "entry_server", "exit_server", "relay_path", "dns", "bonding_enabled",
                                             "bonding_session_token"}));
  EXPECT_EQ(j["assigned_ip"], "10.66.0.2");
  EXPECT_EQ(j["endpoint"], "192.0.2.10:51820");
  EXPECT_EQ(j["bonding_enabled"], false);
  EXPECT_EQ(j["entry_server"]["city"], "Frankfurt");
  // Without bonding the adapter opens with MTU 1420, then the packet loop starts, DNS is set to
  // the first server, and the routes are configured with the endpoint and the assigned address.
  EXPECT_THAT(platform_->journal->copy(),
              ElementsAre("open adapter 10.66.0.2 mtu 1420", "spawn packet loop", "set dns 10.66.0.1",
                          "configure routes 192.0.2.10 10.66.0.2"));
  // The key the backend got is the one kept in the store.
  auto log = backend_.log();
  ASSERT_GE(log.size(), 1u);
  // The first request is the config request; with no preference saved, its body carries no
  // bonding_mode.
  auto body = Json::parse(log[0]["body"].get<std::string>());
  EXPECT_FALSE(body.contains("bonding_mode"));
  EXPECT_TRUE(store_->entry("wg_private_key"));
  // 44 characters is base64 for 32 bytes: ceil(32 / 3) × 4 = 44.
  EXPECT_EQ(body["client_public_key"].get<std::string>().size(), 44u);

  Json connected = status();
  EXPECT_EQ(connected["state"], "connected");
  EXPECT_EQ(connected["info"], j);
  EXPECT_TRUE(connected["stats"].is_object());
  EXPECT_EQ(connected["stats"]["bytes_tx"], 0);

  // The heartbeat beats at once.
  for (int i = 0; i < 200 && requests().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_THAT(requests(), ElementsAre("POST /functions/v1/generate-client-config", "PATCH /rest/v1/user_sessions"));

  // A second connect while up: refused before any event.
  auto again = connect();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Already connected");
  // Still the two events from the first connect: the refusal emitted nothing.
  EXPECT_EQ(events().size(), 2u);

  // Cleared so the log shows only what disconnect sends: one PATCH that marks the session
  // terminated.
  backend_.clear_log();
  auto down = disconnect();
  ASSERT_TRUE(down) << down.error().display();
  EXPECT_TRUE(down->is_null());
  EXPECT_EQ(events(), (std::vector<std::string>{R"("connecting")", R"("connected")", R"("disconnecting")",
                                                 R"("disconnected")"}));
  EXPECT_THAT(requests(), ElementsAre("PATCH /rest/v1/user_sessions"));
  EXPECT_EQ(session_rows()[0]["status"], "terminated");
  EXPECT_EQ(status().dump(), R"({"state":"disconnected","info":null,"stats":null})");

  // Nothing is up now, so disconnect fails, yet it still emits "disconnecting" and then the
  // standing state.
  auto idle = disconnect();
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().display(), "Not connected");
  // The page is not left on "disconnecting": it hears the state that stands.
  auto told = events();
  EXPECT_EQ(std::vector<std::string>(told.end() - 2, told.end()),
            (std::vector<std::string>{R"("disconnecting")", R"("disconnected")"}));
}

// what names the instance, arrange breaks one step, error is the expected display text, and
// asks_backend says whether the config request was sent before the failure.
struct FailureRow {
  const char* what;
  std::function<void(ConnectionCommandsTest&)> arrange;
  const char* error;
  bool asks_backend;
};

class ConnectFailureTest : public ConnectionCommandsTest, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(ConnectFailureTest, LeavesTheErrorStateStoredAndAnnounced) {
  const FailureRow& row = GetParam();
  row.arrange(*this);

  auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), row.error);
  // The error state as the page receives it: {"error":{"message":...}}.
  const std::string error_state = Json{{"error", {{"message", row.error}}}}.dump();
  EXPECT_EQ(events(), (std::vector<std::string>{R"("connecting")", error_state}));
  EXPECT_EQ(state(), tunnel::ConnectionState::error(row.error));
  EXPECT_EQ(status()["stats"], nullptr);
  const auto seen = requests();
  // Counting config requests places the failure: the token and the bonding mode are checked before
  // the backend is asked.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "POST /functions/v1/generate-client-config"),
            row.asks_backend ? 1 : 0);
  // A session the backend made for the attempt is ended again.
  for (const auto& session : session_rows()) EXPECT_EQ(session["status"], "terminated") << session.dump();

  // The error state does not block the next attempt.
  platform_->adapter_error.reset();
  store_->fail_get = false;
  backend_.clear_failures();
  ASSERT_TRUE(backend::store_tokens(*store_, tokens_.access_token, tokens_.refresh_token));
  set_bonding_preference("None");
  auto retry = connect();
  EXPECT_TRUE(retry) << retry.error().display();
  // Takes the tunnel down again before TearDown.
  ASSERT_TRUE(disconnect());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ConnectFailureTest,
    ::testing::Values(
        FailureRow{"no_token",
                   [](auto& t) {
                     (void)t.store_->remove("quorvel", "access_token");
                     // With the token gone from both the store and AppState, connect fails as not
                     // logged in without asking the backend.
                     t.forget_app_tokens();
                   },
                   "Authentication failed: Not logged in", false},
        FailureRow{"key_store_locked",
                   [](auto& t) {
                     // A store whose reads fail, with AppState cleared as well, also reads as not
                     // logged in.
                     t.store_->fail_get = true;
                     t.forget_app_tokens();
                   },
                   "Authentication failed: Not logged in", false},
        FailureRow{"unknown_bonding_mode", [](auto& t) { t.set_bonding_preference("speed"); },
                   "Config error: Invalid bonding mode", false},
        FailureRow{"backend_error",
                   [](auto& t) {
                     // The config route answers 500; the error text carries the status with its
                     // reason phrase and the body.
                     t.backend_.fail(
                         R"({"route":"POST /functions/v1/generate-client-config","status":500,"body":"boom"})");
                   },
                   "Network error: Failed to generate config (500 Internal Server Error): boom", true},
        FailureRow{"reply_without_address",
                   [](auto& t) {
                     // A 200 whose body has no assigned_ip, so the failure comes from
                     // read_client_config after the backend was asked.
                     t.backend_.fail(R"({"route":"POST /functions/v1/generate-client-config","status":200,)"
                                     R"("body":"{\"session_id\":\"not-a-uuid\"}"})");
                   },
                   "Network error: Missing assigned_ip in response", true},
        FailureRow{"adapter_failure", [](auto& t) { t.platform_->adapter_error = "no driver"; },
                   "Tunnel error: Failed to create TUN device: no driver", true}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(ConnectionCommandsTest, RefusedTokenIsRenewedOnce) {
  ASSERT_TRUE(backend::store_tokens(*store_, "expired", tokens_.refresh_token));
  auto info = connect();
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_THAT(requests(), ::testing::IsSupersetOf({"POST /auth/v1/token", "POST /functions/v1/generate-client-config"}));
  const auto seen = requests();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "POST /functions/v1/generate-client-config"), 2);
  EXPECT_NE(store_->entry("access_token"), "expired");
  auto app = run([this]() -> asio::awaitable<std::optional<std::string>> {
    co_return (co_await services_.app_state->read())->access_token;
  }());
  EXPECT_EQ(app, store_->entry("access_token"));
  EXPECT_EQ(events(), (std::vector<std::string>{R"("connecting")", R"("connected")"}));
}

// When the renewal is refused as well, the page hears force-logout before the error state, and the
// answer is "Session expired".
TEST_F(ConnectionCommandsTest, RenewalThatFailsLogsOutAndASecondRefusalDoesNot) {
  ASSERT_TRUE(backend::store_tokens(*store_, "expired", "also-expired"));
  auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Session expired");
  EXPECT_EQ(events(), (std::vector<std::string>{R"("connecting")", "force-logout",
                                                 R"({"error":{"message":"Session expired"}})"}));

  ASSERT_TRUE(backend::store_tokens(*store_, tokens_.access_token, tokens_.refresh_token));
  // Valid tokens, but the config route refuses twice: refused, renewed, refused again. The command
  // stops with "Session expired" rather than renewing a second time.
  backend_.fail(R"({"route":"POST /functions/v1/generate-client-config","status":401,"body":"no","times":2})");
  backend_.clear_log();
  result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Session expired");
  EXPECT_THAT(requests(), ElementsAre("POST /functions/v1/generate-client-config", "POST /auth/v1/token",
                                      "POST /functions/v1/generate-client-config"));
  const auto all = events();
  // The only force-logout is the one from the first connect; the second refusal after a successful
  // renewal logs nobody out.
  EXPECT_EQ(std::count(all.begin(), all.end(), "force-logout"), 1);
  EXPECT_EQ(all.back(), R"({"error":{"message":"Session expired"}})");
}

// A backend outage while the token is renewed is no refusal: the stored
// pair stays, nobody is logged out and the page reads a network error.
TEST_F(ConnectionCommandsTest, AnOutageDuringTheRenewalKeepsTheSignIn) {
  // Faults on the token route that are outages, not refusals. The "reset" row expects only the
  // "Network error: " prefix, because the rest comes from the transport.
  const struct {
    const char* what;
    const char* token_fault;
    const char* text;
  } rows[] = {
      {"503", R"({"route":"POST /auth/v1/token","status":503,"body":"down"})",
       "Network error: Token refresh failed (503 Service Unavailable): down"},
      {"429", R"({"route":"POST /auth/v1/token","status":429,"body":"slow down"})",
       "Network error: Token refresh failed (429 Too Many Requests): slow down"},
      {"empty tokens", R"({"route":"POST /auth/v1/token","status":200,"body":"{\"access_token\":\"\",\"refresh_token\":\"\"}"})",
       "Network error: Failed to parse refresh response: empty access_token"},
      {"reset", R"({"route":"POST /auth/v1/token","mode":"reset","times":2})", "Network error: "},
  };
  for (const auto& row : rows) {
    // Each fault is tried through fetch_servers and through connect, since both take the same
    // renewal path.
    for (const bool servers : {false, true}) {
      const std::string what = std::string(row.what) + (servers ? " fetch_servers" : " connect");
      // Events before this mark belong to earlier passes and are cut off below.
      const std::size_t mark = events().size();
      // The protected route answers 401 first to force a renewal, and the token route then fails
      // as the row says.
      backend_.fail(servers ? R"({"route":"GET /rest/v1/relay_servers","status":401,"body":"no"})"
                            : R"({"route":"POST /functions/v1/generate-client-config","status":401,"body":"no"})");
      backend_.fail(row.token_fault);
      auto result = servers ? run(fetch_servers(services_)) : connect();
      backend_.clear_failures();
      ASSERT_FALSE(result) << what;
      // rfind with position 0 is a starts-with check.
      EXPECT_EQ(result.error().display().rfind(row.text, 0), 0u) << what << ": " << result.error().display();
      auto all = events();
      all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(mark));
      EXPECT_EQ(std::count(all.begin(), all.end(), "force-logout"), 0) << what;
      // Only connect announces connection states, so only its last event is checked.
      if (!servers) {
        EXPECT_EQ(all.back(), Json({{"error", {{"message", result.error().display()}}}}).dump()) << what;
      }
      EXPECT_EQ(store_->entry("access_token"), tokens_.access_token) << what;
      EXPECT_EQ(store_->entry("refresh_token"), tokens_.refresh_token) << what;
    }
  }
}

// Both connects are spawned before either is awaited, so they race on the two threads. Exactly one
// succeeds, the other is refused as "Already connected" before any event, and the backend sees one
// config request.
TEST_F(ConnectionCommandsTest, TwoConnectsAtOnceStartOneTunnel) {
  auto a_out = std::make_shared<std::optional<app::CommandResult>>();
  auto b_out = std::make_shared<std::optional<app::CommandResult>>();
  auto first = spawn(commands::connect(services_, std::nullopt, std::nullopt), a_out);
  auto second = spawn(commands::connect(services_, std::nullopt, std::nullopt), b_out);
  first.get();
  second.get();
  auto& a = **a_out;
  auto& b = **b_out;
  ASSERT_NE(a.has_value(), b.has_value());
  // (a ? b : a) picks whichever result failed.
  EXPECT_EQ((a ? b : a).error().display(), "Already connected");
  EXPECT_EQ(events(), (std::vector<std::string>{R"("connecting")", R"("connected")"}));
  const auto seen = requests();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "POST /functions/v1/generate-client-config"), 1);
}

// "connected" means a relay that answered; a silent one fails the connect
// once the handshake limit has passed on the clock, with everything put
// back and the backend's session ended.
TEST_F(ConnectionCommandsTest, ARelayThatNeverAnswersFailsTheConnectAndLeavesNothing) {
  // Without bonding the handshake goes to the relay, another of which may
  // answer; with a bonding mode it goes to the aggregator, and the text says
  // what helps instead.
  const struct {
    // With a bonding mode the adapter opens with MTU 1404 instead of 1420.
    const char* mode;
    const char* mtu;
    std::string error;
  } rows[] = {
      {"None", "1420", "Tunnel error: The server did not answer. Try another server."},
      {"Speed", "1404",
       "Tunnel error: The bonding aggregator did not answer. Set Bonding Mode to Disabled in the settings to connect "
       "without bonding, or try again later."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    set_bonding_preference(row.mode);
    platform_->journal->clear();
    backend_.clear_log();
    const auto mark = events().size();
    const auto since = [&] {
      const auto all = events();
      return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
    };
    // With a silent relay and a manual clock, connect's handshake wait sleeps on this clock until
    // the test advances it.
    platform_->relay_answers = false;
    platform_->manual_clock = std::make_shared<ManualClock>();
    auto out = std::make_shared<std::optional<app::CommandResult>>();
    auto done = spawn(commands::connect(services_, std::nullopt, std::nullopt), out);
    // Polls up to 3000 × 1 ms for connect to reach that sleep.
    for (int i = 0; i < 3000 && platform_->manual_clock->sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(platform_->manual_clock->sleepers(), 1u) << "connect waits for the handshake";
    EXPECT_EQ(since(), std::vector<std::string>{R"("connecting")"}) << "not connected before the relay answers";
    EXPECT_EQ(state(), tunnel::ConnectionState::connecting());
    EXPECT_EQ(status()["state"], "connecting");

    // Advancing by exactly the limit is enough to end the wait.
    platform_->manual_clock->advance(tunnel::kFirstHandshakeLimit);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    const auto& result = **out;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), row.error);
    EXPECT_EQ(since(), (std::vector<std::string>{R"("connecting")", Json{{"error", {{"message", row.error}}}}.dump()}));
    EXPECT_EQ(state(), tunnel::ConnectionState::error(row.error));
    // After the routes are configured, setup is undone in reverse order: routes restored, then
    // DNS.
    EXPECT_THAT(platform_->journal->copy(),
                ElementsAre(std::string("open adapter 10.66.0.2 mtu ") + row.mtu, "spawn packet loop",
                            "set dns 10.66.0.1", "configure routes 192.0.2.10 10.66.0.2", "restore routes 192.0.2.10",
                            "restore dns"));
    for (const auto& session : session_rows()) EXPECT_EQ(session["status"], "terminated") << session.dump();
    const auto seen = requests();
    // One PATCH, the session's end: no heartbeat ran, since the tunnel never counted as connected.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "PATCH /rest/v1/user_sessions"), 1) << "no heartbeat, one end";

    // With the relay answering, the next connect succeeds, so the failed attempt left nothing that
    // blocks it.
    platform_->relay_answers = true;
    auto retry = connect();
    EXPECT_TRUE(retry) << retry.error().display();
    EXPECT_EQ(events().back(), R"("connected")");
    ASSERT_TRUE(disconnect());
  }
}

// The store refused a renewed pair, so AppState's is the newest and the
// store's access token is an old one the backend no longer takes: the
// disconnect still ends the backend session, with the newest token.
TEST_F(ConnectionCommandsTest, DisconnectAfterARefusedStoreWriteEndsTheSessionWithTheNewestToken) {
  ASSERT_TRUE(connect());
  // The store now refuses writes, so the renewed pair reaches AppState only. The next line checks
  // the store still holds the old access token.
  store_->fail_set = true;
  auto fresh = run(refresh_session_tokens(*services_.supabase, *services_.app_state, *store_));
  ASSERT_TRUE(fresh) << fresh.error().display();
  ASSERT_EQ(store_->entry("access_token"), tokens_.access_token);
  backend_.sql("UPDATE tokens SET revoked = 1 WHERE token = ?", Json::array({tokens_.access_token}));

  ASSERT_TRUE(disconnect());
  EXPECT_EQ(session_rows()[0]["status"], "terminated");
}

// The saved mode reaches the config request body, the answer sets bonding_enabled with a "bond-"
// session token, and the adapter opens with MTU 1404.
TEST_F(ConnectionCommandsTest, BondingModeGoesToTheBackendAndTheTunnel) {
  set_bonding_preference("Speed");
  auto info = connect();
  ASSERT_TRUE(info) << info.error().display();
  auto body = Json::parse(backend_.log()[0]["body"].get<std::string>());
  EXPECT_EQ(body["bonding_mode"], "Speed");
  EXPECT_EQ((*info)["bonding_enabled"], true);
  EXPECT_THAT((*info)["bonding_session_token"].get<std::string>(), ::testing::StartsWith("bond-"));
  EXPECT_EQ(platform_->journal->copy().front(), "open adapter 10.66.0.2 mtu 1404");
}

TEST_F(ConnectionCommandsTest, HeartbeatOfAnOldConnectionEndsOnReconnect) {
  // 50 ms beats: the second 400 ms window spans about eight intervals, so at least two beats of
  // the new session is a loose bound.
  services_.heartbeat_interval = 50ms;
  auto first = connect();
  ASSERT_TRUE(first);
  const std::string old_id = (*first)["session_id"];
  ASSERT_TRUE(disconnect());
  auto second = connect();
  ASSERT_TRUE(second);
  const std::string new_id = (*second)["session_id"];
  // The first 400 ms lets any beat already under way for the old session finish before the log is
  // cleared.
  std::this_thread::sleep_for(400ms);
  backend_.clear_log();
  std::this_thread::sleep_for(400ms);
  int old_beats = 0, new_beats = 0;
  for (const auto& entry : backend_.log()) {
    const std::string path = entry["path"];
    // Beats are told apart by the session id in the request path.
    if (path.find(old_id) != std::string::npos) ++old_beats;
    if (path.find(new_id) != std::string::npos) ++new_beats;
  }
  EXPECT_EQ(old_beats, 0);
  EXPECT_GE(new_beats, 2);
}

}  // namespace
}  // namespace quorvel::commands
