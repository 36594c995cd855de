// Every road by which the tunnel ends, through the real core and dispatcher
// against the backend stand-in, with a tunnel manager over a recording
// platform: afterwards the tunnel is down, get_connection_status and the
// page's last "connection-state-changed" agree, no session is left in the
// status, the heartbeat has stopped, and a failure is answered after that.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/testing/stand_in.h"
#include "commands/testing/command_harness.h"
#include "tunnel/tunnel_manager.h"
#include "util/blocking.h"

namespace quorvel::commands {
namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;
using testing::CommandHarness;
using testing::text_of;

const char* kSignUp = R"({"email":"ending@example.test","password":"correct horse"})";
const std::string kHelperStopped = "Quorvel's network helper stopped. Restart Quorvel to connect.";
const std::string kRoutesLeft = "The tunnel's routes could not all be removed (" + kHelperStopped + ")";

class ConnectionEndingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.start()) << backend_.failure();
    testing::HarnessSetup setup;
    setup.tunnel_platform = platform_;
    h_.emplace(backend_.base_url(), nullptr, CommandHarness::short_timeouts(), std::move(setup));
    ASSERT_TRUE(h_->call("signup", kSignUp));
  }
  void TearDown() override {
    for (int i = 0; i < 500 && blocking_calls_in_flight() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The recorded loops' sockets belong to the core's runtime.
    platform_->loops.clear();
    h_.reset();
  }

  bool tunnel_up() {
    auto up = [this]() -> asio::awaitable<bool> { co_return (co_await h_->core().tunnel()->read())->connected(); };
    return h_->on_runtime(up());
  }
  ordered_json status() { return ordered_json::parse(*h_->call("get_connection_status")); }
  std::vector<ordered_json> states_since(std::size_t mark) {
    std::vector<ordered_json> out;
    const auto all = h_->events();
    for (std::size_t i = mark; i < all.size(); ++i) {
      if (all[i].name == "connection-state-changed") out.push_back(ordered_json::parse(all[i].payload));
    }
    return out;
  }
  int beats_logged() {
    int beats = 0;
    for (const auto& entry : backend_.log()) {
      if (entry["path"].get<std::string>().find("status=eq.active") != std::string::npos) ++beats;
    }
    return beats;
  }
  bool a_beat_comes() {
    backend_.clear_log();
    return h_->pump_until([&] { return beats_logged() > 0; });
  }
  // The heartbeat (every 50 ms in the harness) is silent over four pauses.
  int beats_over_four_pauses() {
    backend_.clear_log();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return beats_logged();
  }
  void expect_ended_everywhere(std::size_t mark, const ordered_json& state) {
    EXPECT_FALSE(tunnel_up());
    const ordered_json now = status();
    EXPECT_EQ(now["state"], state);
    EXPECT_TRUE(now["info"].is_null()) << now;
    const auto told = states_since(mark);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), now["state"]) << "the page's last state is the status";
    EXPECT_EQ(beats_over_four_pauses(), 0) << "the heartbeat stopped";
  }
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

  quorvel::testing::StandIn backend_;
  std::shared_ptr<quorvel::testing::RecordingTunnelPlatform> platform_ =
      std::make_shared<quorvel::testing::RecordingTunnelPlatform>();
  std::optional<CommandHarness> h_;
};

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
