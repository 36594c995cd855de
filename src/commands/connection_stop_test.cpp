// How the tunnel ends, through the real core and dispatcher against the
// backend stand-in, with a tunnel manager over a recording platform. Every
// road (disconnect, sign-out, the orderly stop, a tunnel that ends by
// itself) leaves the tunnel down, get_connection_status and the page's last
// "connection-state-changed" agreeing, no session in the status and the
// heartbeat stopped; a failure is answered after that. ConnectionStopTest:
// a disconnect or Quit while a connect is under way, with a relay that
// never answers and a clock that only moves when told, so that the
// connect's wait for the first handshake would never end by itself.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/stop_limits.h"
#include "backend/testing/stand_in.h"
#include "commands/testing/command_harness.h"
#include "tunnel/tunnel_manager.h"
#include "util/blocking.h"
#include "util/clock.h"

namespace quorvel::commands {
namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;
using testing::CommandHarness;
using testing::Gate;
using testing::text_of;

const char* kSignUp = R"({"email":"stop@example.test","password":"correct horse"})";
const std::string kHelperStopped = "Quorvel's network helper stopped. Restart Quorvel to connect.";
const std::string kRoutesLeft = "The tunnel's routes could not all be removed (" + kHelperStopped + ")";
const std::vector<std::string> kTunnelPutBack = {"open adapter 10.66.0.2 mtu 1420", "spawn packet loop",
                                                 "set dns 10.66.0.1", "configure routes 192.0.2.10 10.66.0.2",
                                                 "restore routes 192.0.2.10", "restore dns"};

// The harness over the recording platform, signed up.
class TunnelEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.start()) << backend_.failure();
    testing::HarnessSetup setup;
    setup.tunnel_platform = platform_;
    h_.emplace(backend_.base_url(), nullptr, CommandHarness::short_timeouts(), std::move(setup));
    ASSERT_TRUE(h_->call("signup", kSignUp));
  }
  void TearDown() override {
    // A blocking call still out when the runtime stopped (the stopped
    // connect ending its backend session) must not come back to a core
    // that is gone; the program itself exits at once instead.
    for (int i = 0; i < 500 && blocking_calls_in_flight() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The recorded loops' sockets belong to the core's runtime, which ends
    // before the platform does: they go first.
    platform_->loops.clear();
    h_.reset();
  }

  bool tunnel_up() {
    auto up = [this]() -> asio::awaitable<bool> { co_return (co_await h_->core().tunnel()->read())->connected(); };
    return h_->on_runtime(up());
  }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& event : h_->events()) {
      if (event.name == "connection-state-changed") out.push_back(event.payload);
    }
    return out;
  }
  std::vector<ordered_json> states_since(std::size_t mark) {
    std::vector<ordered_json> out;
    const auto all = h_->events();
    for (std::size_t i = mark; i < all.size(); ++i) {
      if (all[i].name == "connection-state-changed") out.push_back(ordered_json::parse(all[i].payload));
    }
    return out;
  }
  ordered_json status() { return ordered_json::parse(*h_->call("get_connection_status")); }

  quorvel::testing::StandIn backend_;
  std::shared_ptr<quorvel::testing::RecordingTunnelPlatform> platform_ =
      std::make_shared<quorvel::testing::RecordingTunnelPlatform>();
  std::optional<CommandHarness> h_;
};

class ConnectionStopTest : public TunnelEndTest {
 protected:
  void SetUp() override {
    platform_->relay_answers = false;
    platform_->manual_clock = std::make_shared<ManualClock>();
    TunnelEndTest::SetUp();
  }

  // Sends connect and pumps until it waits for the relay's first handshake.
  bool connect_and_wait_for_the_relay(std::optional<Result<std::string>>& connected) {
    h_->send("connect", "{}", [&](Result<std::string> r) { connected.emplace(std::move(r)); });
    return h_->pump_until([&] { return platform_->manual_clock->sleepers() == 1 || connected.has_value(); }) &&
           !connected;
  }
};

// Disconnect while a connect is under way: before its tunnel (held at the
// read of the WireGuard key) or while it waits for a relay that never
// answers. The disconnect answers at once, whatever the clock does; the
// connect answers that it was cut short; nothing of the tunnel stays, the
// state and the page's last event are "disconnected", the backend session
// of the attempt is ended, and a later connect works.
TEST_F(ConnectionStopTest, DisconnectDuringAConnectAnswersAtOnceAndLeavesNoTunnel) {
  const struct {
    const char* where;
    bool in_wait;
    std::vector<std::string> steps;
  } rows[] = {
      {"before the tunnel", false, {}},
      {"while the connect waits for the relay", true, kTunnelPutBack},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.where);
    platform_->journal->steps.clear();
    backend_.sql("DELETE FROM user_sessions");
    const auto mark = h_->events().size();
    std::optional<Result<std::string>> connected, disconnected;
    Gate gate;
    if (row.in_wait) {
      ASSERT_TRUE(connect_and_wait_for_the_relay(connected)) << text_of(*connected);
    } else {
      h_->memory().before_get = [&gate](std::string_view entry) {
        if (entry == "wg_private_key") gate.pass();
      };
      h_->send("connect", "{}", [&](Result<std::string> r) { connected.emplace(std::move(r)); });
      ASSERT_TRUE(h_->pump_until([&] { return gate.reached() || connected.has_value(); }));
      ASSERT_FALSE(connected) << text_of(*connected);
    }
    h_->send("disconnect", "{}", [&](Result<std::string> r) { disconnected.emplace(std::move(r)); });
    ASSERT_TRUE(h_->pump_until([&] { return disconnected.has_value(); }, std::chrono::seconds(10)))
        << "the disconnect waits behind the connect";
    gate.open();
    ASSERT_TRUE(h_->pump_until([&] { return connected.has_value(); }, std::chrono::seconds(10)));
    h_->memory().before_get = nullptr;

    EXPECT_EQ(text_of(*disconnected), "null");
    EXPECT_EQ(text_of(*connected), "Disconnected during connect");
    EXPECT_FALSE(tunnel_up());
    EXPECT_EQ(platform_->journal->copy(), row.steps);
    EXPECT_EQ(ordered_json::parse(*h_->call("get_connection_status"))["state"], "disconnected");
    auto seen = states();
    seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(mark));
    EXPECT_EQ(seen, (std::vector<std::string>{R"("connecting")", R"("disconnecting")", R"("disconnected")"}));
    auto sessions = backend_.sql("SELECT status FROM user_sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["status"], "terminated");
  }
  platform_->relay_answers = true;
  auto again = h_->call("connect");
  EXPECT_TRUE(again) << text_of(again);
  EXPECT_EQ(states().back(), R"("connected")");
}

// A second disconnect while the first is still putting back the tunnel of
// a connect waiting for the relay (a double click): it answers as the
// first did, and the page's last word is "disconnected".
TEST_F(ConnectionStopTest, ASecondDisconnectDuringTheWaitAnswersAsTheFirst) {
  std::optional<Result<std::string>> connected, first, second;
  ASSERT_TRUE(connect_and_wait_for_the_relay(connected)) << text_of(*connected);
  Gate putting_back;
  platform_->before_restore_routes = [&putting_back] { putting_back.pass(); };
  h_->send("disconnect", "{}", [&](Result<std::string> r) { first.emplace(std::move(r)); });
  ASSERT_TRUE(h_->pump_until([&] { return putting_back.reached(); }));
  h_->send("disconnect", "{}", [&](Result<std::string> r) { second.emplace(std::move(r)); });
  // Both wait for the tunnel the connect is putting back.
  const auto& lock = h_->core().tunnel()->core();
  ASSERT_TRUE(h_->pump_until([&] { return lock.waiting() == 2; }));
  putting_back.open();
  ASSERT_TRUE(h_->pump_until([&] { return connected && first && second; }, std::chrono::seconds(10)));
  platform_->before_restore_routes = nullptr;

  EXPECT_EQ(text_of(*first), "null");
  EXPECT_EQ(text_of(*second), "null");
  EXPECT_EQ(text_of(*connected), "Disconnected during connect");
  EXPECT_FALSE(tunnel_up());
  EXPECT_EQ(ordered_json::parse(*h_->call("get_connection_status"))["state"], "disconnected");
  EXPECT_EQ(states().back(), R"("disconnected")");
}

// Quit (the orderly stop, as on the tray's Quit, a window close or SIGTERM)
// while a connect waits for a relay that never answers: it ends within its
// limit, with the tunnel put back.
TEST_F(ConnectionStopTest, QuitWhileAConnectWaitsForTheRelayEndsInTimeAndLeavesNoTunnel) {
  std::optional<Result<std::string>> connected;
  ASSERT_TRUE(connect_and_wait_for_the_relay(connected)) << text_of(*connected);
  EXPECT_TRUE(h_->core().stop(std::chrono::steady_clock::now() + std::chrono::seconds(3)))
      << "the clean-up waited out its limit";
  EXPECT_EQ(platform_->journal->copy(), kTunnelPutBack);
}

// Tunnels that come up (the relay answers at once) and then end.
class ConnectionEndingTest : public TunnelEndTest {
 protected:
  int beats_logged() {
    int beats = 0;
    for (const auto& entry : backend_.log()) {
      if (entry["path"].get<std::string>().find("status=eq.active") != std::string::npos) ++beats;
    }
    return beats;
  }
  // The backend's status of the session record `id` ("" when there is none).
  std::string record_of(const std::string& id) {
    auto rows = backend_.sql("SELECT status FROM user_sessions WHERE id = ?", ordered_json::array({id}));
    return rows.size() == 1 && rows[0]["status"].is_string() ? rows[0]["status"].get<std::string>() : "";
  }
  bool a_beat_comes() {
    backend_.clear_log();
    return h_->pump_until([&] { return beats_logged() > 0; });
  }
  // The heartbeat (every 50 ms in the harness) falls silent: some stretch
  // of four of its pauses holds no beat. A beat already on its way when
  // the tunnel ended may still land in the first stretches (a loaded
  // machine delivers it late); a heartbeat that goes on fills every one.
  bool heartbeat_falls_silent() {
    for (int stretch = 0; stretch < 10; ++stretch) {
      backend_.clear_log();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (beats_logged() == 0) return true;
    }
    return false;
  }
  void expect_ended_everywhere(std::size_t mark, const ordered_json& state) {
    EXPECT_FALSE(tunnel_up());
    const ordered_json now = status();
    EXPECT_EQ(now["state"], state);
    EXPECT_TRUE(now["info"].is_null()) << now;
    const auto told = states_since(mark);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), now["state"]) << "the page's last state is the status";
    const std::string tray = now["state"] == "disconnected" ? "Quorvel - Disconnected" : "Quorvel - Error";
    EXPECT_TRUE(h_->pump_until([&] { return tray_shows(tray); })) << "the tray shows " << tray << ", not " << tray_text();
    EXPECT_TRUE(heartbeat_falls_silent()) << "the heartbeat stopped";
  }
  std::string tray_text() {
    const auto shown = h_->tooltips();
    return shown.empty() ? "(as built)" : shown.back();
  }
  bool tray_shows(const std::string& text) { return tray_text() == text; }
  // Ends the running tunnel as its loop does when it fails by itself (the
  // path watch's losses, the network helper's end among them, take the
  // same road).
  void end_by_itself(const std::string& message) {
    ASSERT_FALSE(platform_->loops.empty());
    platform_->loops.back().on_failure(AppError::tunnel(message));
    ASSERT_TRUE(h_->pump_until([&] {
      const auto told = states_since(0);
      return !told.empty() && told.back() == ordered_json{{"error", {{"message", message}}}};
    }));
  }
};

// The tray's tooltip follows every state the page is told, from the same
// announcement: the connect's two steps, the city of the session that
// stands, and each road down (disconnect, a tunnel that ended by itself,
// the sign-out).
TEST_F(ConnectionEndingTest, TheTraysTooltipFollowsEveryStateThePageIsTold) {
  const struct {
    const char* road;
    std::function<void()> end;
    std::vector<std::string> after;  // the tooltips since the connect
  } rows[] = {
      {"disconnect", [this] { EXPECT_EQ(text_of(h_->call("disconnect")), "null"); },
       {"Quorvel - Disconnecting\u2026", "Quorvel - Disconnected"}},
      {"by itself", [this] { end_by_itself(kHelperStopped); }, {"Quorvel - Error"}},
      {"sign-out", [this] { EXPECT_EQ(text_of(h_->call("logout")), "null"); },
       {"Quorvel - Disconnected"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.road);
    if (text_of(h_->call("get_auth_state")) == "null") {
      ASSERT_TRUE(h_->call("login", kSignUp));
    }
    const auto mark = h_->tooltips().size();
    auto up = h_->call("connect");
    ASSERT_TRUE(up) << text_of(up);
    const std::string city = ordered_json::parse(*up)["exit_server"]["city"];
    ASSERT_TRUE(h_->pump_until([&] { return tray_shows("Quorvel - Connected to " + city); })) << tray_text();
    row.end();
    std::vector<std::string> expected = {"Quorvel - Connecting\u2026", "Quorvel - Connected to " + city};
    expected.insert(expected.end(), row.after.begin(), row.after.end());
    ASSERT_TRUE(h_->pump_until([&] { return tray_shows(expected.back()); })) << tray_text();
    const auto shown = h_->tooltips();
    EXPECT_EQ(std::vector<std::string>(shown.begin() + static_cast<std::ptrdiff_t>(mark), shown.end()), expected);
  }
}

// A disconnect or a sign-out whose route deletions fail (the network helper
// killed just after it was sent): the tunnel is down, "connected" is left
// nowhere, the page is told "disconnected", the heartbeat stops; the
// disconnect answers the failure in words after that, the sign-out signs
// out. The route stays recorded for the next start.
TEST_F(ConnectionEndingTest, AnEndWhoseRouteDeletionsFailLeavesTheTunnelDownEverywhere) {
  const struct {
    const char* command;
    std::string answer;
  } rows[] = {
      {"disconnect", "Tunnel error: " + kRoutesLeft},
      {"logout", "null"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    platform_->restore_routes_error.reset();
    auto up = h_->call("connect");
    ASSERT_TRUE(up) << text_of(up);
    ASSERT_TRUE(a_beat_comes()) << "a connected tunnel's heartbeat beats";
    platform_->restore_routes_error = kRoutesLeft;
    const auto mark = h_->events().size();

    EXPECT_EQ(text_of(h_->call(row.command)), row.answer);
    expect_ended_everywhere(mark, "disconnected");
    EXPECT_EQ(text_of(h_->call("disconnect")), "Not connected");
    EXPECT_EQ(states_since(mark).back(), "disconnected");
  }
  auto signed_in = h_->call("get_auth_state");
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(*signed_in, "null") << "the sign-out went through";
}

// A disconnect with nothing to take down (from "disconnected", or after the
// tunnel ended by itself) still answers "Not connected", and the page hears
// the state that stands after "disconnecting". The error a tunnel ended in
// carries no session.
TEST_F(ConnectionEndingTest, ADisconnectWithNothingUpAnnouncesTheStateThatStands) {
  auto mark = h_->events().size();
  EXPECT_EQ(text_of(h_->call("disconnect")), "Not connected");
  EXPECT_EQ(states_since(mark), (std::vector<ordered_json>{"disconnecting", "disconnected"}));
  EXPECT_EQ(status()["state"], "disconnected");

  auto up = h_->call("connect");
  ASSERT_TRUE(up) << text_of(up);
  mark = h_->events().size();
  end_by_itself(kHelperStopped);
  const ordered_json error = {{"error", {{"message", kHelperStopped}}}};
  expect_ended_everywhere(mark, error);

  mark = h_->events().size();
  EXPECT_EQ(text_of(h_->call("disconnect")), "Not connected");
  EXPECT_EQ(states_since(mark), (std::vector<ordered_json>{"disconnecting", error}));
  EXPECT_EQ(status()["state"], error);
}

// A sign-out after the tunnel ended by itself (its error standing, nothing
// up) ends on "disconnected", told to the page; signing in again finds the
// page and the status agreeing on it.
TEST_F(ConnectionEndingTest, ASignOutFromTheErrorStateEndsOnDisconnectedForThePage) {
  auto up = h_->call("connect");
  ASSERT_TRUE(up) << text_of(up);
  end_by_itself("A route of the tunnel was removed");
  ASSERT_EQ(status()["state"], (ordered_json{{"error", {{"message", "A route of the tunnel was removed"}}}}));

  auto mark = h_->events().size();
  EXPECT_EQ(text_of(h_->call("logout")), "null");
  EXPECT_EQ(states_since(mark), (std::vector<ordered_json>{"disconnected"}));
  EXPECT_EQ(status()["state"], "disconnected");

  mark = h_->events().size();
  auto signed_in = h_->call("login", kSignUp);
  ASSERT_TRUE(signed_in) << text_of(signed_in);
  EXPECT_EQ(status()["state"], "disconnected");
  const auto all = states_since(0);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), "disconnected") << "the page's last state is the status";
  EXPECT_TRUE(states_since(mark).empty()) << "signing in changes no connection state";
}

// Every ending of a tunnel that stood ends the backend's record of its
// session: the user's disconnect and sign-out, the tunnel ending by itself,
// and Quit (the orderly stop; last, as it stops the core). The record is
// "terminated" once the ending is done, and no later beat touches it.
TEST_F(ConnectionEndingTest, EveryEndingEndsTheBackendsSessionRecord) {
  const struct {
    const char* what;
    std::function<void()> end;
  } rows[] = {
      {"disconnect", [this] { EXPECT_EQ(text_of(h_->call("disconnect")), "null"); }},
      {"sign-out",
       [this] {
         EXPECT_EQ(text_of(h_->call("logout")), "null");
         ASSERT_TRUE(h_->call("login", kSignUp));
       }},
      {"the adapter vanished", [this] { end_by_itself("The tunnel adapter was removed"); }},
      {"a route deleted", [this] { end_by_itself("A route of the tunnel was removed"); }},
      {"the helper stopped", [this] { end_by_itself(kHelperStopped); }},
      {"Quit", [this] { EXPECT_TRUE(h_->core().stop(std::chrono::steady_clock::now() + app::kCleanupLimit)); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto up = h_->call("connect");
    ASSERT_TRUE(up) << text_of(up);
    const std::string id = ordered_json::parse(*up)["session_id"];
    ASSERT_TRUE(a_beat_comes());
    ASSERT_EQ(record_of(id), "active");
    row.end();
    // A tunnel that ended by itself has told the page first: the record's
    // end follows on the runtime.
    EXPECT_TRUE(h_->pump_until([&] { return record_of(id) == "terminated"; })) << record_of(id);
  }
}

// A backend that never answers the record's end (it takes the request and
// says nothing) holds up no stop past the record's row of the stop limits:
// the disconnect answers, and Quit finishes within its deadline. The
// harness's backend client waits 5 s for any request, longer than the row
// and its slack (the teardown, a busy machine).
TEST_F(ConnectionEndingTest, ABackendThatNeverAnswersHoldsUpNoStopPastItsRow) {
  const auto bound = app::kSessionEndLimit + quorvel::testing::scaled(std::chrono::milliseconds(1500));
  for (const char* how : {"disconnect", "Quit"}) {
    SCOPED_TRACE(how);
    auto up = h_->call("connect");
    ASSERT_TRUE(up) << text_of(up);
    const std::string id = ordered_json::parse(*up)["session_id"];
    backend_.fail(ordered_json{{"route", "PATCH /rest/v1/user_sessions?id=eq." + id},
                               {"mode", "stall"},
                               {"seconds", 30},
                               {"times", -1}}
                      .dump());
    const auto began = std::chrono::steady_clock::now();
    if (std::string(how) == "disconnect") {
      EXPECT_EQ(text_of(h_->call("disconnect")), "null");
      EXPECT_LT(std::chrono::steady_clock::now() - began, bound);
      EXPECT_EQ(status()["state"], "disconnected");
      EXPECT_FALSE(tunnel_up());
    } else {
      // In time means the clean-up, the tunnel's teardown with it, finished.
      EXPECT_TRUE(h_->core().stop(began + bound)) << "the stop waited for the backend past the row";
    }
  }
}

// After the network helper's end a connect changes nothing and says what to
// do, in the same words the ended tunnel's state gave.
TEST_F(ConnectionEndingTest, AConnectAfterTheHelperStoppedSaysSoInItsWords) {
  platform_->helper_stopped = true;
  const auto mark = h_->events().size();
  EXPECT_EQ(text_of(h_->call("connect")), "Tunnel error: " + kHelperStopped);
  EXPECT_TRUE(platform_->journal->copy().empty()) << "nothing was touched";
  const ordered_json now = status();
  EXPECT_EQ(now["state"], (ordered_json{{"error", {{"message", "Tunnel error: " + kHelperStopped}}}}));
  EXPECT_TRUE(now["info"].is_null());
  EXPECT_EQ(states_since(mark).back(), now["state"]);
}

}  // namespace
}  // namespace quorvel::commands
