// The sign-in, sign-in state and sign-out commands through the real core
// and dispatcher, against the backend stand-in (tools/backend/server.py),
// with a memory credential store (and, for SecretService*, the real one).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "adblock/fake_os_settings.h"
#include "adblock/testing/list_server.h"
#include "backend/credentials.h"
#include "backend/testing/stand_in.h"
#include "commands/session_tokens.h"
#include "commands/testing/command_harness.h"
#include "util/log.h"

namespace quorvel::commands {
namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;
using testing::text_of;
using testing::CommandHarness;
using testing::Gate;
using testing::MemoryCredentialStore;
using quorvel::testing::StandIn;

// Requests of the stand-in's log whose method and path start as given.
int requests(StandIn& server, const std::string& method, const std::string& path_prefix) {
  int n = 0;
  for (const auto& entry : server.log()) {
    if (entry["method"] == method && entry["path"].get<std::string>().rfind(path_prefix, 0) == 0) ++n;
  }
  return n;
}

// A loopback URL that refuses connections: the backend is "offline".
std::string offline_url() { return "http://127.0.0.1:9"; }

const char* kSignUp = R"({"email":"ada@example.test","password":"correct horse"})";

class AuthCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start()) << server_.failure(); }

  // Signs ada up (and thereby in) on `h`.
  ordered_json sign_up(CommandHarness& h) {
    auto user = h.call("signup", kSignUp);
    EXPECT_TRUE(user) << text_of(user);
    return user ? ordered_json::parse(*user) : ordered_json();
  }
  void revoke(const std::string& kind) {
    server_.sql("UPDATE tokens SET revoked = 1 WHERE kind = ?", ordered_json::array({kind}));
  }

  StandIn server_;
};

TEST_F(AuthCommandsTest, SignUpThenLoginKeepTheSessionInBothPlaces) {
  CommandHarness h(server_.base_url());
  auto user = sign_up(h);
  ASSERT_TRUE(user.is_object());
  // Keys in record order, the id in its canonical form.
  EXPECT_EQ(user.begin().key(), "id");
  EXPECT_EQ(user["email"], "ada@example.test");
  EXPECT_EQ(user["id"].get<std::string>().size(), 36u);
  auto first_access = h.memory().value("access_token");
  ASSERT_TRUE(first_access && !first_access->empty());

  auto login = h.call("login", kSignUp);
  ASSERT_TRUE(login) << text_of(login);
  EXPECT_EQ(ordered_json::parse(*login), user);
  auto access = h.memory().value("access_token");
  auto refresh = h.memory().value("refresh_token");
  ASSERT_TRUE(access && refresh);
  EXPECT_NE(*access, *first_access);
  auto check = [&]() -> asio::awaitable<bool> {
    auto state = co_await h.core().app_state()->read();
    co_return state->access_token == access && state->refresh_token == refresh && state->signed_in_user &&
        state->signed_in_user->email == "ada@example.test";
  };
  EXPECT_TRUE(h.on_runtime(check()));
  EXPECT_EQ(text_of(h.call("get_auth_state")), *login);
}

TEST_F(AuthCommandsTest, RefusalsAndStoreFailuresLeaveTheStateAsItWas) {
  CommandHarness h(server_.base_url());
  sign_up(h);
  (void)h.call("logout");
  auto wrong = h.call("login", R"({"email":"ada@example.test","password":"wrong"})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(),
            R"(Authentication failed: Login failed (400 Bad Request): {"error": "invalid_grant", "error_description": "Invalid login credentials"})");
  // The store takes the access token and refuses the refresh token.
  h.memory().fail_set = {"refresh_token"};
  auto refused = h.call("login", kSignUp);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Keychain error: Failed to store 'refresh_token' in keychain: write refused");
  EXPECT_EQ(text_of(h.call("get_auth_state")), "null");
  h.memory().fail_set.clear();

  auto offline = CommandHarness(offline_url()).call("login", kSignUp);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().display().rfind("Network error: ", 0), 0u) << offline.error().display();
}

// A keyring that refuses or cannot be read is told in words where the user
// meets it: a sign-up whose sign-in could not be kept says the account
// exists (a second sign-up is refused as registered, a sign-in works once
// the store does), and a start whose saved sign-in cannot be read says so
// rather than showing the sign-in screen as if nothing were stored.
TEST_F(AuthCommandsTest, AKeyringThatFailsIsToldNotTakenForNoSignIn) {
  CommandHarness h(server_.base_url());
  h.memory().fail_set = {"*"};
  auto created = h.call("signup", kSignUp);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().display(),
            "Keychain error: Your account was created, but the sign-in could not be kept (Failed to store "
            "'access_token' in keychain: write refused). Sign in again when the keyring is available.");
  h.memory().fail_set.clear();
  auto again = h.call("signup", kSignUp);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().display().find("User already registered"), std::string::npos) << again.error().display();
  auto user = h.call("login", kSignUp);
  ASSERT_TRUE(user) << text_of(user);

  // The next start, with the keyring locked.
  CommandHarness restarted(server_.base_url());
  restarted.memory().put("access_token", *h.memory().value("access_token"));
  restarted.memory().put("refresh_token", *h.memory().value("refresh_token"));
  restarted.memory().fail_get = {"*"};
  auto locked = restarted.call("get_auth_state");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().display(), "Keychain error: Failed to load 'access_token' from keychain: no store");
  EXPECT_EQ(restarted.memory().size(), 2u) << "nothing stored is forgotten";
  restarted.memory().fail_get.clear();
  EXPECT_EQ(text_of(restarted.call("get_auth_state")), *user);
}

TEST_F(AuthCommandsTest, SignUpAwaitingConfirmationSignsNobodyIn) {
  StandIn confirming;
  ASSERT_TRUE(confirming.start({}, {}, {"--confirm-email"})) << confirming.failure();
  CommandHarness h(confirming.base_url());
  auto answer = h.call("signup", kSignUp);
  ASSERT_TRUE(answer) << text_of(answer);
  EXPECT_EQ(*answer, "null");
  EXPECT_EQ(h.memory().size(), 0u);
  EXPECT_EQ(text_of(h.call("get_auth_state")), "null");
}

TEST_F(AuthCommandsTest, GetAuthStateAfterARestartRefreshesAnExpiredToken) {
  auto store = std::make_shared<MemoryCredentialStore>();
  std::string user;
  {
    CommandHarness first(server_.base_url(), store);
    user = sign_up(first).dump();
  }
  {
    // A new run: nothing in memory, the pair in the store.
    CommandHarness again(server_.base_url(), store);
    server_.clear_log();
    EXPECT_EQ(text_of(again.call("get_auth_state")), user);
    EXPECT_EQ(requests(server_, "GET", "/auth/v1/user"), 1);
    EXPECT_EQ(requests(server_, "POST", "/auth/v1/token"), 0);
  }
  revoke("access");
  auto old_access = store->value("access_token");
  CommandHarness expired(server_.base_url(), store);
  server_.clear_log();
  EXPECT_EQ(text_of(expired.call("get_auth_state")), user);
  EXPECT_EQ(requests(server_, "GET", "/auth/v1/user"), 2);
  EXPECT_EQ(requests(server_, "POST", "/auth/v1/token"), 1);
  EXPECT_NE(store->value("access_token"), old_access);
  auto state_has_new_pair = [&]() -> asio::awaitable<bool> {
    auto state = co_await expired.core().app_state()->read();
    co_return state->access_token == store->value("access_token") &&
        state->refresh_token == store->value("refresh_token");
  };
  EXPECT_TRUE(expired.on_runtime(state_has_new_pair()));
}

// The page asks for the sign-in state and the server list at once as it
// starts: with an expired access token every caller needs a new one, but the
// refresh token can be traded only once; a second trade would be refused
// and sign the user out.
TEST_F(AuthCommandsTest, CallersThatFindTheTokenExpiredTogetherTradeItOnce) {
  auto store = std::make_shared<MemoryCredentialStore>();
  std::string user;
  {
    CommandHarness first(server_.base_url(), store);
    user = sign_up(first).dump();
  }
  revoke("access");
  CommandHarness h(server_.base_url(), store);
  server_.clear_log();
  auto answers = h.call_all({{"get_auth_state", "{}"},
                             {"fetch_servers", "{}"},
                             {"get_auth_state", "{}"},
                             {"fetch_servers", "{}"},
                             {"get_auth_state", "{}"}});
  EXPECT_EQ(text_of(answers[0]), user);
  EXPECT_TRUE(answers[1]) << text_of(answers[1]);
  EXPECT_EQ(text_of(answers[2]), user);
  EXPECT_TRUE(answers[3]) << text_of(answers[3]);
  EXPECT_EQ(text_of(answers[4]), user);
  EXPECT_EQ(requests(server_, "POST", "/auth/v1/token"), 1);
  EXPECT_TRUE(h.events().empty()) << "nobody was signed out";
  EXPECT_EQ(store->size(), 2u);
  // The stored pair is the live one: a new run signs in with it unrefreshed.
  CommandHarness again(server_.base_url(), store);
  server_.clear_log();
  EXPECT_EQ(text_of(again.call("get_auth_state")), user);
  EXPECT_EQ(requests(server_, "POST", "/auth/v1/token"), 0);
}

TEST_F(AuthCommandsTest, OnlyARefusalForgetsTheStoredSignIn) {
  auto store = std::make_shared<MemoryCredentialStore>();
  {
    CommandHarness first(server_.base_url(), store);
    sign_up(first);
  }
  const auto pair = std::make_pair(store->value("access_token"), store->value("refresh_token"));
  {
    // Offline start: the sign-in is kept and the page learns why there is
    // no answer.
    CommandHarness offline(offline_url(), store);
    auto answer = offline.call("get_auth_state");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().display().rfind("Network error: ", 0), 0u) << answer.error().display();
    auto refreshed = offline.call("refresh_auth_token");
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().display().rfind("Network error: ", 0), 0u);
    EXPECT_TRUE(offline.events().empty());
  }
  EXPECT_EQ(std::make_pair(store->value("access_token"), store->value("refresh_token")), pair);
  // The backend refuses both tokens: the stored pair goes.
  revoke("access");
  revoke("refresh");
  CommandHarness refused(server_.base_url(), store);
  EXPECT_EQ(text_of(refused.call("get_auth_state")), "null");
  EXPECT_EQ(store->size(), 0u);
  EXPECT_TRUE(refused.events().empty());
}

TEST_F(AuthCommandsTest, RefreshAuthToken) {
  CommandHarness h(server_.base_url());
  sign_up(h);
  auto old_refresh = h.memory().value("refresh_token");
  EXPECT_EQ(text_of(h.call("refresh_auth_token")), "null");
  EXPECT_NE(h.memory().value("refresh_token"), old_refresh);
  EXPECT_TRUE(h.events().empty());
  // Refused: one "force-logout", then "Session expired".
  revoke("refresh");
  EXPECT_EQ(text_of(h.call("refresh_auth_token")), "Session expired");
  auto events = h.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (app::RecordingEventEmitter::Event{"force-logout", "null"}));

  CommandHarness nobody(server_.base_url());
  EXPECT_EQ(text_of(nobody.call("refresh_auth_token")), "Session expired");
  EXPECT_EQ(nobody.events().size(), 1u);
}

TEST_F(AuthCommandsTest, OAuthRoundTripThroughTheBrowser) {
  CommandHarness h(server_.base_url());
  HttpClient browser_client(HttpClientOptions{});
  std::string callback;
  h.browser = [&](const std::string& url) -> Status {
    // The fake browser follows the authorize URL to the redirect.
    HttpRequest request;
    request.url = url;
    auto reply = browser_client.send_blocking(request);
    if (!reply) return reply.error();
    callback = reply->header("location").value_or("");
    return ok();
  };
  EXPECT_EQ(text_of(h.call("start_oauth_flow", R"({"provider":"google"})")), "null");
  ASSERT_EQ(h.opened().size(), 1u);
  EXPECT_EQ(h.opened()[0].rfind(server_.base_url() + "/auth/v1/authorize?provider=google&", 0), 0u);
  ASSERT_EQ(callback.rfind("quorvel://auth/callback?code=", 0), 0u) << callback;
  const std::string code = callback.substr(callback.find("code=") + 5);

  auto user = h.call("finish_oauth_flow", ordered_json{{"authCode", code}}.dump());
  ASSERT_TRUE(user) << text_of(user);
  EXPECT_EQ(ordered_json::parse(*user)["email"], "google-user@example.test");
  EXPECT_TRUE(h.memory().value("access_token"));
  EXPECT_EQ(text_of(h.call("get_auth_state")), *user);
  // The flow is used up.
  EXPECT_EQ(text_of(h.call("finish_oauth_flow", ordered_json{{"authCode", code}}.dump())),
            "Authentication failed: OAuth session expired or invalid");
}

TEST_F(AuthCommandsTest, OAuthStartWithoutABrowser) {
  CommandHarness h(server_.base_url());
  h.browser = [](const std::string&) -> Status { return AppError::other("xdg-open: not found"); };
  log::ScopedCapture capture;
  EXPECT_EQ(text_of(h.call("start_oauth_flow", R"({"provider":"apple"})")), "Failed to open default web browser");
  EXPECT_TRUE(capture.contains("quorvel_client_lib::commands: Failed to open system browser: xdg-open: not found"));
  // The pair stays: a code that still comes back can be exchanged.
  auto pending = [&]() -> asio::awaitable<std::size_t> { co_return (co_await h.core().pkce()->lock())->size(); };
  EXPECT_EQ(h.on_runtime(pending()), 1u);
}

TEST_F(AuthCommandsTest, LogoutEndsTheSessionAndForgetsTheTokens) {
  CommandHarness h(server_.base_url());
  sign_up(h);
  const Uuid session = *Uuid::parse("7d1c1a52-1b7e-4f0e-9d55-3a0c2f7e9b11");
  auto connect = [&]() -> asio::awaitable<void> {
    auto state = co_await h.core().app_state()->write();
    tunnel::ConnectionInfo info;
    info.session_id = session;
    state->session = info;
    state->connection_state = tunnel::ConnectionState::connected();
  };
  h.on_runtime(connect());
  h.memory().put("wg_private_key", "kept");
  server_.clear_log();
  EXPECT_EQ(text_of(h.call("logout")), "null");
  EXPECT_EQ(requests(server_, "PATCH", "/rest/v1/user_sessions"), 1);
  EXPECT_FALSE(h.memory().value("access_token"));
  EXPECT_FALSE(h.memory().value("refresh_token"));
  EXPECT_EQ(h.memory().value("wg_private_key"), "kept");
  auto cleared = [&]() -> asio::awaitable<bool> {
    auto state = co_await h.core().app_state()->read();
    co_return !state->session && !state->signed_in_user && !state->access_token && !state->refresh_token &&
        state->connection_state.kind() == tunnel::ConnectionState::Kind::Disconnected;
  };
  EXPECT_TRUE(h.on_runtime(cleared()));
  // The page, which was told "connected", hears that it is over.
  EXPECT_EQ(h.events(), (std::vector<app::RecordingEventEmitter::Event>{
                            {"connection-state-changed", R"("disconnected")"}}));
  // Signed out already: nothing to do, still null.
  server_.clear_log();
  EXPECT_EQ(text_of(h.call("logout")), "null");
  EXPECT_EQ(requests(server_, "PATCH", "/rest/v1/user_sessions"), 0);
}

// Whether something accepts TCP connections on 127.0.0.1:`port`.
bool listening(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  return !ec;
}

TEST_F(AuthCommandsTest, LogoutWhileBlockingPutsTheProxySettingAndQuicRuleBack) {
  adblock::testing::ListServer lists;
  auto settings = std::make_shared<adblock::testing::MemoryProxySettings>();
  auto firewall = std::make_shared<adblock::testing::MemoryFirewall>();
  testing::HarnessSetup setup;
  setup.adblock.make_settings = [settings](std::shared_ptr<platform::CommandRunner>) { return settings; };
  setup.adblock.make_rules = [firewall](std::shared_ptr<platform::CommandRunner>) { return firewall; };
  setup.adblock.root_store = std::make_shared<adblock::testing::MemoryRootStore>();
  setup.adblock.lists = {.hosts = adblock::ListHosts::all(lists.origin()), .ca_file = lists.ca_file(),
                         .request_timeout = std::chrono::seconds(20)};
  CommandHarness h(server_.base_url(), nullptr, CommandHarness::short_timeouts(), std::move(setup));
  // A list on disk: the start downloads nothing.
  std::filesystem::create_directories(h.data_folder() / "adblock" / "filter_lists");
  std::ofstream(h.data_folder() / "adblock" / "filter_lists" / "local.txt") << "||ads.quorvel-test.example^\n";
  settings->state.server = "corp-proxy:3128";  // the user's own setting, off
  sign_up(h);
  ASSERT_EQ(text_of(h.call("enable_adblock")), "null");
  ASSERT_TRUE(settings->state.enabled);
  ASSERT_FALSE(firewall->rules.empty());
  auto port = h.on_runtime([](app::Core& core) -> asio::awaitable<std::uint16_t> {
    auto service = co_await core.adblock()->read();
    auto at = service->proxy_endpoint();
    co_return at ? at->port() : std::uint16_t{0};
  }(h.core()));
  ASSERT_NE(port, 0);
  ASSERT_TRUE(listening(port));

  EXPECT_EQ(text_of(h.call("logout")), "null");
  EXPECT_FALSE(settings->state.enabled) << "the system proxy is off";
  EXPECT_EQ(settings->state.server, std::optional<std::string>("corp-proxy:3128")) << "the user's setting is back";
  EXPECT_TRUE(firewall->rules.empty()) << "the QUIC rule is gone";
  EXPECT_FALSE(listening(port)) << "the proxy no longer serves";
  EXPECT_EQ(ordered_json::parse(*h.call("get_adblock_status"))["enabled"], false);
}

TEST_F(AuthCommandsTest, LogoutWhoseDeleteFailsStillShowsTheTunnelDown) {
  CommandHarness h(server_.base_url());
  sign_up(h);
  auto connect = [&]() -> asio::awaitable<void> {
    auto state = co_await h.core().app_state()->write();
    state->session = tunnel::ConnectionInfo{};
    state->connection_state = tunnel::ConnectionState::connected();
  };
  h.on_runtime(connect());
  h.memory().fail_remove = {"refresh_token"};
  EXPECT_EQ(text_of(h.call("logout")),
            "Keychain error: Failed to delete 'refresh_token' from keychain: delete refused");
  auto seen = [&]() -> asio::awaitable<bool> {
    auto state = co_await h.core().app_state()->read();
    co_return !state->session && state->connection_state.kind() == tunnel::ConnectionState::Kind::Disconnected &&
        state->signed_in_user.has_value();
  };
  EXPECT_TRUE(h.on_runtime(seen()));
  EXPECT_FALSE(h.memory().value("access_token"));
}

// Sign-out while a connect is under way: held before its tunnel (at the read
// of the WireGuard key) logout answers first; held while the adapter is made
// logout waits for the tunnel lock. Either way, once both answered, no
// tunnel runs, the state is not "connected", the connect failed with its
// own text, its backend session is ended and no heartbeat beats.
TEST_F(AuthCommandsTest, SignOutDuringAConnectLeavesNoTunnel) {
  const struct {
    const char* where;
    bool in_tunnel;
    std::vector<std::string> steps;
  } rows[] = {
      {"before the tunnel", false, {}},
      {"while the tunnel comes up", true,
       {"open adapter 10.66.0.2 mtu 1420", "spawn packet loop", "set dns 10.66.0.1", "configure routes 192.0.2.10 10.66.0.2",
        "restore routes 192.0.2.10", "restore dns"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.where);
    auto platform = std::make_shared<quorvel::testing::RecordingTunnelPlatform>();
    testing::HarnessSetup setup;
    setup.tunnel_platform = platform;
    CommandHarness h(server_.base_url(), nullptr, CommandHarness::short_timeouts(), std::move(setup));
    sign_up(h);
    Gate gate;
    if (row.in_tunnel) {
      platform->before_open_adapter = [&gate] { gate.pass(); };
    } else {
      h.memory().before_get = [&gate](std::string_view entry) {
        if (entry == "wg_private_key") gate.pass();
      };
    }
    std::optional<Result<std::string>> connected, signed_out;
    h.send("connect", "{}", [&](Result<std::string> r) { connected.emplace(std::move(r)); });
    ASSERT_TRUE(h.pump_until([&] { return gate.reached() || connected.has_value(); }));
    ASSERT_FALSE(connected) << text_of(*connected);
    h.send("logout", "{}", [&](Result<std::string> r) { signed_out.emplace(std::move(r)); });
    if (row.in_tunnel) {
      // Logout has asked the connect to stop and waits for the tunnel lock.
      const auto& lock = h.core().tunnel()->core();
      ASSERT_TRUE(h.pump_until([&] { return lock.waiting() > 0; }));
    } else {
      ASSERT_TRUE(h.pump_until([&] { return signed_out.has_value(); }));
    }
    gate.open();
    ASSERT_TRUE(h.pump_until([&] { return connected && signed_out; }));
    EXPECT_EQ(text_of(*signed_out), "null");
    EXPECT_EQ(text_of(*connected), "Signed out during connect");

    auto tunnel_up = [&]() -> asio::awaitable<bool> { co_return (co_await h.core().tunnel()->read())->connected(); };
    EXPECT_FALSE(h.on_runtime(tunnel_up()));
    EXPECT_EQ(platform->journal->copy(), row.steps);
    EXPECT_EQ(ordered_json::parse(*h.call("get_connection_status"))["state"], "disconnected");
    std::vector<std::string> states;
    for (const auto& event : h.events()) states.push_back(event.payload);
    EXPECT_EQ(states, (std::vector<std::string>{R"("connecting")", R"("disconnected")"}));
    auto sessions = server_.sql("SELECT status FROM user_sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["status"], "terminated");
    // The harness beats every 50 ms: four pauses without a beat.
    server_.clear_log();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int beats = 0;
    for (const auto& entry : server_.log()) {
      if (entry["path"].get<std::string>().find("status=eq.active") != std::string::npos) ++beats;
    }
    EXPECT_EQ(beats, 0);
    server_.sql("DELETE FROM user_sessions");
    server_.sql("DELETE FROM users");
    // The recorded loop's sockets belong to the core's runtime, which ends
    // before the platform does.
    platform->loops.clear();
  }
}

// --- session helpers ---------------------------------------------------------

TEST_F(AuthCommandsTest, SessionTokensFallBackToMemory) {
  CommandHarness h(server_.base_url());
  auto& state = *h.core().app_state();
  auto& store = h.memory();
  auto set_memory = [&](std::optional<std::string> access, std::optional<std::string> refresh) {
    auto set = [&]() -> asio::awaitable<void> {
      auto w = co_await state.write();
      w->access_token = access;
      w->refresh_token = refresh;
    };
    h.on_runtime(set());
  };
  auto token = [&]() { return h.on_runtime(get_session_tokens(state, store)); };
  set_memory("memory-access", "memory-refresh");
  store.put("access_token", "stored-access");
  store.put("refresh_token", "stored-refresh");
  EXPECT_EQ(*token(), "stored-access");
  // Only one entry stored: the memory copy, without a warning.
  (void)store.remove("quorvel", "refresh_token");
  {
    log::ScopedCapture capture;
    EXPECT_EQ(*token(), "memory-access");
    EXPECT_FALSE(capture.contains("Keychain load failed"));
  }
  store.fail_get = {"*"};
  {
    log::ScopedCapture capture;
    EXPECT_EQ(*token(), "memory-access");
    EXPECT_TRUE(capture.contains("Keychain load failed, falling back to memory: Keychain error: "));
  }
  set_memory(std::nullopt, std::nullopt);
  EXPECT_EQ(token().error().display(), "Authentication failed: Not logged in");
  EXPECT_EQ(h.on_runtime(refresh_session_tokens(*h.core().supabase(), state, store)).error().display(),
            "Authentication failed: No refresh token");
}

TEST_F(AuthCommandsTest, RefreshKeepsTheNewPairInMemoryWhenTheStoreRefusesIt) {
  CommandHarness h(server_.base_url());
  sign_up(h);
  const auto old_access = h.memory().value("access_token");
  h.memory().fail_set = {"*"};
  auto fresh = h.on_runtime(refresh_session_tokens(*h.core().supabase(), *h.core().app_state(), h.memory()));
  ASSERT_TRUE(fresh) << fresh.error().display();
  EXPECT_NE(*fresh, *old_access);
  EXPECT_EQ(h.memory().value("access_token"), old_access);
  auto in_memory = [&]() -> asio::awaitable<std::optional<std::string>> {
    co_return (co_await h.core().app_state()->read())->access_token;
  };
  EXPECT_EQ(h.on_runtime(in_memory()), *fresh);
}

// The store refuses the renewed pair (both entries, or only the refresh
// token). The commands keep no clock of their own: an hour later is the
// backend's access-token lifetime (3600 s) running out and the page's next
// uses, a server fetch and its 50-minute renewal, played out here as those
// events. The newer pair in AppState carries on; no force-logout. Once the
// store takes writes again the next use writes it, and a restart reads it.
TEST_F(AuthCommandsTest, RenewalTheStoreRefusedStillWorksAnHourLater) {
  const std::set<std::string, std::less<>> refusals[] = {{"*"}, {"refresh_token"}};
  for (const auto& refused : refusals) {
    SCOPED_TRACE(*refused.begin());
    auto store = std::make_shared<MemoryCredentialStore>();
    CommandHarness h(server_.base_url(), store);
    sign_up(h);
    const std::string first_access = *store->value("access_token");
    store->fail_set = refused;
    ASSERT_EQ(text_of(h.call("refresh_auth_token")), "null");
    ASSERT_NE(store->value("refresh_token"), std::nullopt);

    // An hour later: the first access token has expired (its refresh token
    // was spent by the renewal).
    server_.sql("UPDATE tokens SET revoked = 1 WHERE token = ?", ordered_json::array({first_access}));
    auto servers = h.call("fetch_servers");
    EXPECT_TRUE(servers) << text_of(servers);
    EXPECT_EQ(text_of(h.call("refresh_auth_token")), "null");
    for (const auto& event : h.events()) EXPECT_NE(event.name, "force-logout");
    EXPECT_NE(text_of(h.call("get_auth_state")), "null");

    // The store takes writes again: the next use writes the newest pair.
    store->fail_set.clear();
    EXPECT_TRUE(h.call("fetch_servers"));
    auto copies = [&]() -> asio::awaitable<backend::TokenPair> {
      auto state = co_await h.core().app_state()->read();
      co_return backend::TokenPair{state->access_token.value_or(""), state->refresh_token.value_or("")};
    };
    const backend::TokenPair newest = h.on_runtime(copies());
    EXPECT_EQ(store->value("access_token"), newest.access_token);
    EXPECT_EQ(store->value("refresh_token"), newest.refresh_token);
    // A restart finds it in the store.
    CommandHarness restarted(server_.base_url(), store);
    auto user = restarted.call("get_auth_state");
    ASSERT_TRUE(user) << text_of(user);
    EXPECT_NE(*user, "null");
    EXPECT_TRUE(restarted.events().empty());
    server_.sql("DELETE FROM users");
  }
}

// A sign-out while a token write is under way (held at the store): the
// retried write of a renewed pair the store once refused, or a renewal's
// own write. Once logout has answered the store holds no tokens and a
// restart finds nobody signed in.
TEST_F(AuthCommandsTest, SignOutDuringATokenWriteLeavesTheStoreEmpty) {
  const struct {
    const char* write;
    bool refused_before;
    const char* command;
  } rows[] = {
      {"the retried write of a refused pair", true, "fetch_servers"},
      {"a renewal's write", false, "refresh_auth_token"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.write);
    auto store = std::make_shared<MemoryCredentialStore>();
    CommandHarness h(server_.base_url(), store);
    sign_up(h);
    if (row.refused_before) {
      store->fail_set = {"*"};
      ASSERT_EQ(text_of(h.call("refresh_auth_token")), "null");
      store->fail_set.clear();
    }
    Gate gate;
    store->before_set = [&gate](std::string_view) { gate.pass(); };
    std::optional<Result<std::string>> used, signed_out;
    h.send(row.command, "{}", [&](Result<std::string> r) { used.emplace(std::move(r)); });
    ASSERT_TRUE(h.pump_until([&] { return gate.reached() || used.has_value(); }));
    ASSERT_FALSE(used) << text_of(*used);
    h.send("logout", "{}", [&](Result<std::string> r) { signed_out.emplace(std::move(r)); });
    // Logout may answer before the write goes on, or wait for it.
    (void)h.pump_until([&] { return signed_out.has_value(); }, std::chrono::milliseconds(500));
    gate.open();
    ASSERT_TRUE(h.pump_until([&] { return used && signed_out; }));
    store->before_set = nullptr;
    EXPECT_EQ(text_of(*signed_out), "null");
    EXPECT_EQ(store->value("access_token"), std::nullopt);
    EXPECT_EQ(store->value("refresh_token"), std::nullopt);
    auto copies = [&]() -> asio::awaitable<bool> {
      auto state = co_await h.core().app_state()->read();
      co_return state->access_token.has_value() || state->refresh_token.has_value();
    };
    EXPECT_FALSE(h.on_runtime(copies()));
    CommandHarness restarted(server_.base_url(), store);
    EXPECT_EQ(text_of(restarted.call("get_auth_state")), "null");
    server_.sql("DELETE FROM users");
  }
}

TEST_F(AuthCommandsTest, HeartbeatEndsWhenItsSessionIsNoLongerTheCurrentOne) {
  CommandHarness h(server_.base_url());
  sign_up(h);
  const Uuid first = *Uuid::parse("11111111-1111-4111-8111-111111111111");
  const Uuid second = *Uuid::parse("22222222-2222-4222-8222-222222222222");
  auto set_session = [&](Uuid id) {
    auto set = [&]() -> asio::awaitable<void> {
      auto w = co_await h.core().app_state()->write();
      tunnel::ConnectionInfo info;
      info.session_id = id;
      w->session = info;
      w->connection_state = tunnel::ConnectionState::connected();
    };
    h.on_runtime(set());
  };
  auto beats_for = [&](const Uuid& id) {
    int n = 0;
    for (const auto& entry : server_.log()) {
      if (entry["method"] == "PATCH" && entry["path"].get<std::string>().find(id.to_string()) != std::string::npos) ++n;
    }
    return n;
  };
  set_session(first);
  server_.clear_log();
  log::ScopedCapture capture;
  auto loop = asio::co_spawn(h.core().executor(),
                             session_heartbeat_loop(h.core().app_state(), h.core().supabase(), first,
                                                    std::chrono::milliseconds(20)),
                             asio::use_future);
  // Beats while its session is current...
  for (int i = 0; i < 500 && beats_for(first) < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(beats_for(first), 3);
  // ...and ends once another connection is current, though still "connected".
  set_session(second);
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  loop.get();
  EXPECT_TRUE(capture.contains("Heartbeat loop exiting"));
  const int after = beats_for(first);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(beats_for(first), after);
  EXPECT_EQ(beats_for(second), 0);
}

TEST_F(AuthCommandsTest, OneRefreshOnSessionExpired) {
  CommandHarness h(server_.base_url());
  sign_up(h);
  auto& core = h.core();
  std::vector<std::string> tokens_seen;
  // A request that the backend refuses with "Session expired" the first time.
  SessionRequest<ordered_json> request = [&](std::string token) -> asio::awaitable<Result<ordered_json>> {
    tokens_seen.push_back(token);
    if (tokens_seen.size() == 1) co_return AppError::unauthorized();
    co_return ordered_json("done");
  };
  CommandDeps deps;
  deps.credentials = std::shared_ptr<platform::CredentialStore>(&h.memory(), [](auto*) {});
  app::RecordingEventEmitter events;
  const std::string name = "fetch_servers";
  CommandCall call{name, Arguments(name, ordered_json::object()), core, events, deps};
  auto answer = h.on_runtime(with_session_refresh(call, request));
  ASSERT_TRUE(answer) << answer.error().display();
  ASSERT_EQ(tokens_seen.size(), 2u);
  EXPECT_NE(tokens_seen[0], tokens_seen[1]);
  EXPECT_EQ(tokens_seen[1], h.memory().value("access_token"));
  EXPECT_TRUE(events.events().empty());
  // A refused refresh: "force-logout" and "Session expired".
  tokens_seen.clear();
  revoke("refresh");
  auto expired = h.on_runtime(with_session_refresh(call, request));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().display(), "Session expired");
  EXPECT_EQ(events.events(), (std::vector<app::RecordingEventEmitter::Event>{{"force-logout", "null"}}));
  EXPECT_EQ(tokens_seen.size(), 1u);
}

// --- the real Secret Service (run by quorvel_commands_secret_service) ---------

TEST(SecretServiceTest, SignInAndOutLeaveNothingInTheStore) {
  if (!std::getenv("QUORVEL_KEYRING_SESSION")) GTEST_SKIP() << "no private keyring session";
  StandIn server;
  ASSERT_TRUE(server.start()) << server.failure();
  std::shared_ptr<platform::CredentialStore> store = platform::make_credential_store();
  std::string user;
  {
    CommandHarness h(server.base_url(), store);
    auto signed_up = h.call("signup", kSignUp);
    ASSERT_TRUE(signed_up) << text_of(signed_up);
    user = *signed_up;
  }
  {
    CommandHarness again(server.base_url(), store);
    EXPECT_EQ(text_of(again.call("get_auth_state")), user);
    EXPECT_EQ(text_of(again.call("logout")), "null");
  }
  EXPECT_EQ(*store->get("quorvel", "access_token"), std::nullopt);
  EXPECT_EQ(*store->get("quorvel", "refresh_token"), std::nullopt);
}

}  // namespace
}  // namespace quorvel::commands
