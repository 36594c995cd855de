/*
 * Exercises the bonding commands against fakes: the interface filter on a hand-built address list,
 * then mode saving, the empty answers without a bonded tunnel, and the loss text of status rows.
 * The fixture's `run` drives each command coroutine to its end on a private io_context and hands
 * back its result. `services_` gets only a tunnel manager over a recording platform and a
 * temporary folder; `saved_mode` reads back what the preferences file now holds.
 */
#include "commands/bonding_commands.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "app/user_files.h"
#include "tunnel/bonding/channel_table.h"
#include "commands/testing/command_fakes.h"

namespace quorvel::commands {
namespace {

namespace asio = boost::asio;

platform::LocalInterface entry(const char* name, const char* address) {
  return {name, 1, asio::ip::make_address(address)};
}

// Traced: "VEthernet (x)" and "Local Area Connection" pass because the "vEthernet" and "lo"
// prefixes are matched case-sensitively, while "TUN0" and "My WinTun Adapter" are caught through
// the lowered name. The IPv6 "Wi-Fi" entry is skipped before its name is taken, so its later IPv4
// address still counts.
TEST(UsableIpv4Interfaces, SkipsByTheRulesAndKeepsTheFirstAddress) {
  auto rows = usable_ipv4_interfaces({
      entry("lo", "127.0.0.1"),
      entry("Loopback", "::1"),
      entry("eth0", "fe80::1"),
      entry("eth0", "169.254.3.4"),
      entry("eth0", "192.168.1.5"),
      entry("eth0", "192.168.1.6"),
      entry("utun3", "10.0.0.1"),
      entry("TUN0", "10.0.0.2"),
      entry("wg0", "10.0.0.3"),
      entry("vEthernet (WSL)", "172.20.0.1"),
      entry("VEthernet (x)", "172.21.0.1"),
      entry("lo2", "10.9.9.9"),
      entry("Local Area Connection", "10.1.1.1"),
      entry("My WinTun Adapter", "10.0.0.4"),
      entry("Wi-Fi", "2001:db8::1"),
      entry("Wi-Fi", "10.2.2.2"),
      entry("wwan0", "::2"),
  });
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name + "|" + r.interface_type + "|" + r.ip);
  EXPECT_EQ(out, (std::vector<std::string>{"eth0|Ethernet|192.168.1.5", "VEthernet (x)|Unknown|172.21.0.1",
                                           "Local Area Connection|Unknown|10.1.1.1", "Wi-Fi|WiFi|10.2.2.2"}));
}

class BondingCommandsTest : public ::testing::Test {
 public:
  template <typename T>
  T run(asio::awaitable<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    // The result goes through a shared optional, so T needs no default constructor and the slot
    // outlives the spawned coroutine.
    auto body = [](asio::awaitable<T> t, std::shared_ptr<std::optional<T>> o) -> asio::awaitable<void> {
      o->emplace(co_await std::move(t));
    };
    auto done = asio::co_spawn(io_, body(std::move(task), out), asio::use_future);
    // A previous `run` leaves the context stopped, and it must be restarted before it runs again.
    io_.restart();
    io_.run();
    // Rethrows any exception thrown inside the coroutine.
    done.get();
    return std::move(**out);
  }
  std::string saved_mode() { return app::UserFiles(folders_).load_preferences().bonding_mode; }

  asio::io_context io_;
  std::shared_ptr<testing::TempFolders> folders_ = std::make_shared<testing::TempFolders>();
  CommandServices services_{
      .tunnel = std::make_shared<AsyncRwLock<tunnel::TunnelManager>>(
          std::make_shared<testing::RecordingTunnelPlatform>()),
      .folders = folders_};
};

TEST_F(BondingCommandsTest, OnlyTheFourModesAreSaved) {
  // The loop ends on "Speed", which the refused modes below must leave in place.
  for (const char* mode : {"Redundant", "None", "Quality", "Speed"}) {
    auto done = run(set_bonding_mode(services_, mode));
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_TRUE(done->is_null());
    EXPECT_EQ(saved_mode(), mode);
  }
  // A wrong case, an empty text and a trailing space are refused just like an unknown word.
  for (const char* mode : {"speed", "", "None ", "Turbo"}) {
    auto refused = run(set_bonding_mode(services_, mode));
    ASSERT_FALSE(refused) << mode;
    EXPECT_EQ(refused.error().display(), "Config error: Invalid bonding mode");
    EXPECT_EQ(saved_mode(), "Speed") << mode;
  }
}

TEST_F(BondingCommandsTest, WithoutBondingNothingIsShownOrChanged) {
  // No tunnel was ever connected, so the status is an empty array.
  EXPECT_EQ(run(get_bonding_status(services_))->dump(), "[]");
  auto toggled = run(toggle_channel_enabled(services_, 1, false));
  ASSERT_TRUE(toggled);
  EXPECT_TRUE(toggled->is_null());
}

// The page reads each loss as the 32-bit value the channel holds, in its
// shortest form: a widened double would show 48.80000305175781.
TEST_F(BondingCommandsTest, LossIsWrittenInTheShortestFormOfItsFloat) {
  tunnel::ConnectRequest request;
  request.assigned_ip = asio::ip::make_address_v4("10.66.0.2");
  request.private_key.fill(7);
  request.server_public_key.fill(9);
  request.endpoint_address = asio::ip::make_address("127.0.0.1");
  request.endpoint_port = 51820;
  // A mode and a bonding token make the connect build the channel table that `set_losses`
  // dereferences without a check.
  request.bonding_mode = "Speed";
  request.bonding_session_token = "00112233-4455-6677-8899-aabbccddeeff";
  auto connect = [&]() -> asio::awaitable<Status> {
    auto tunnel = co_await services_.tunnel->write();
    co_return co_await tunnel->connect(request);
  };
  auto up = run(connect());
  ASSERT_TRUE(up) << up.error().display();

  // Losses are fractions and the page shows percent, so 0.0025 reads as "0.25"; NaN and infinity
  // become null.
  const std::vector<std::pair<float, const char*>> cases = {
      {0.48800004f, "48.800003"}, {0.488f, "48.8"}, {0.001f, "0.1"}, {0.0025f, "0.25"}, {0.25f, "25.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"}, {std::numeric_limits<float>::infinity(), "null"},
  };
  auto set_losses = [&]() -> asio::awaitable<std::size_t> {
    auto tunnel = co_await services_.tunnel->read();
    auto channels = co_await tunnel->bonding_channels()->write();
    std::uint16_t id = 1;
    for (const auto& [loss, text] : cases) {
      // With try_emplace, an id that is already in the table keeps its entry and only has its loss
      // overwritten.
      auto& channel =
          channels->channels.try_emplace(id, "eth" + std::to_string(id), id, bonding::InterfaceType::Ethernet, nullptr,
                                         bonding::Instant{})
              .first->second;
      channel.loss = loss;
      ++id;
    }
    co_return channels->channels.size();
  };
  // An equal count shows the table holds just these seven channels.
  ASSERT_EQ(run(set_losses()), cases.size());

  auto status = run(get_bonding_status(services_));
  ASSERT_TRUE(status);
  const auto rows = nlohmann::ordered_json::parse(status->dump());
  ASSERT_EQ(rows.size(), cases.size());
  // Rows are compared by index, so this relies on the status listing channels in id order.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(rows[i]["loss_pct"].dump(), cases[i].second) << i;
}

}  // namespace
}  // namespace quorvel::commands
