#include "platform/linux/network_config_linux.h"

#include <gtest/gtest.h>

#include "platform/fake_command_runner.h"
#include "util/log.h"

namespace quorvel::platform {
namespace {

using Argv = std::vector<std::string>;
using boost::asio::ip::make_address_v4;

const auto kServer = make_address_v4("203.0.113.5");
const auto kAssigned = make_address_v4("10.66.0.2");
const Argv kLink{"ip", "-o", "link", "show", "dev", "qv0"};
const Argv kDefault{"ip", "-4", "route", "show", "default"};
const std::string kLinkOutput =
    "9: qv0: <POINTOPOINT,MULTICAST,NOARP,UP,LOWER_UP> mtu 1420 qdisc fq_codel state UNKNOWN mode DEFAULT "
    "group default qlen 500\\    link/none \n";

TEST(LinuxDefaultGateway, TakesTheLowestMetricRouteWithAnIpv4NextHop) {
  const struct {
    const char* output;
    std::optional<LinuxGateway> gateway;
  } cases[] = {
      {"default via 192.0.2.1 dev eth0 \n", LinuxGateway{"192.0.2.1", "eth0"}},
      {"default via 192.0.2.1 dev eth0 proto dhcp src 192.0.2.7 metric 600 \n"
       "default via 198.51.100.1 dev wlan0 proto static metric 100 \n",
       LinuxGateway{"198.51.100.1", "wlan0"}},
      {"default dev ppp0 scope link \n", std::nullopt},
      {"", std::nullopt},
      {"default via 192.0.2.1;reboot dev eth0\n", std::nullopt},
      {"default via 192.0.2.1 dev -f\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_linux_default_gateway(c.output), c.gateway) << c.output;
}

TEST(LinuxLinkIndex, ReadsTheLeadingNumber) {
  EXPECT_EQ(parse_linux_link_index(kLinkOutput), 9u);
  EXPECT_EQ(parse_linux_link_index(""), std::nullopt);
  EXPECT_EQ(parse_linux_link_index("Device \"qv0\" does not exist.\n"), std::nullopt);
}

class LinuxNetworkConfigTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeCommandRunner> runner_ = std::make_shared<FakeCommandRunner>();
  LinuxNetworkConfig network_{runner_, "qv0"};
  log::ScopedCapture logs_;
};

TEST_F(LinuxNetworkConfigTest, RoutesGoThroughThePreviousGatewayAndOnTheAdapterAndComeOffNamedSo) {
  runner_->reply(kLink, {.stdout_text = kLinkOutput});
  runner_->reply(kDefault, {.stdout_text = "default via 192.0.2.1 dev eth0 proto static \n"});
  ASSERT_TRUE(network_.configure_routes(kServer, kAssigned));
  EXPECT_EQ(runner_->calls(), (std::vector<Argv>{
                                  kLink,
                                  kDefault,
                                  {"ip", "-4", "route", "add", "203.0.113.5/32", "via", "192.0.2.1", "dev", "eth0"},
                                  {"ip", "-4", "route", "add", "0.0.0.0/1", "dev", "qv0", "metric", "5"},
                                  {"ip", "-4", "route", "add", "128.0.0.0/1", "dev", "qv0", "metric", "5"},
                              }));
  runner_->clear_calls();
  network_.restore_routes(kServer);
  EXPECT_EQ(runner_->calls(), (std::vector<Argv>{
                                  {"ip", "-4", "route", "del", "128.0.0.0/1", "dev", "qv0", "metric", "5"},
                                  {"ip", "-4", "route", "del", "0.0.0.0/1", "dev", "qv0", "metric", "5"},
                                  {"ip", "-4", "route", "del", "203.0.113.5/32", "via", "192.0.2.1", "dev", "eth0"},
                              }));
  EXPECT_TRUE(logs_.contains("INFO quorvel_client_lib::tunnel::platform: VPN routes removed server_ip=203.0.113.5"));
}

TEST_F(LinuxNetworkConfigTest, WithoutAdapterGatewayOrHostRouteNoSplitRouteIsAdded) {
  const struct {
    const char* what;
    CommandOutput link;
    CommandOutput routes;
    CommandOutput host_route;
    const char* error;
  } cases[] = {
      {"no adapter", {.exit_code = 1, .stderr_text = "Device \"qv0\" does not exist.\n"}, {}, {}, "not found"},
      {"no default gateway", {.stdout_text = kLinkOutput}, {.stdout_text = ""}, {}, "No default gateway"},
      {"host route refused",
       {.stdout_text = kLinkOutput},
       {.stdout_text = "default via 192.0.2.1 dev eth0\n"},
       {.exit_code = 2, .stderr_text = "Error: Nexthop has invalid gateway.\n"},
       "Nexthop has invalid gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto runner = std::make_shared<FakeCommandRunner>();
    LinuxNetworkConfig network(runner, "qv0");
    runner->reply(kLink, c.link);
    runner->reply(kDefault, c.routes);
    runner->reply({"ip", "-4", "route", "add"}, c.host_route);
    const Status status = network.configure_routes(kServer, kAssigned);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().text().find(c.error), std::string::npos) << status.error().text();
    for (const Argv& call : runner->calls()) {
      EXPECT_TRUE(call.size() < 5 || (call[4] != "0.0.0.0/1" && call[4] != "128.0.0.0/1"));
    }
    runner->clear_calls();
    network.restore_routes(kServer);
    EXPECT_TRUE(runner->calls().empty());
  }
}

TEST_F(LinuxNetworkConfigTest, AnExistingHostRouteIsUsedButNotRemoved) {
  // Left behind by a run that ended without disconnecting: the relay is
  // reachable through it, so the tunnel must still get its split routes.
  runner_->reply(kLink, {.stdout_text = kLinkOutput});
  runner_->reply(kDefault, {.stdout_text = "default via 192.0.2.1 dev eth0\n"});
  runner_->reply({"ip", "-4", "route", "add", "203.0.113.5/32"},
                 {.exit_code = 2, .stderr_text = "RTNETLINK answers: File exists\n"});
  ASSERT_TRUE(network_.configure_routes(kServer, kAssigned));
  EXPECT_EQ(runner_->calls().back(), (Argv{"ip", "-4", "route", "add", "128.0.0.0/1", "dev", "qv0", "metric", "5"}));
  runner_->clear_calls();
  network_.restore_routes(kServer);
  EXPECT_EQ(runner_->calls(), (std::vector<Argv>{
                                  {"ip", "-4", "route", "del", "128.0.0.0/1", "dev", "qv0", "metric", "5"},
                                  {"ip", "-4", "route", "del", "0.0.0.0/1", "dev", "qv0", "metric", "5"},
                              }));
}

TEST_F(LinuxNetworkConfigTest, DnsGoesToResolvedWithAddressLiteralsOnly) {
  ASSERT_TRUE(network_.set_dns_servers({"1.1.1.1", "$(reboot)", "2001:4860:4860:0:0:0:0:8888"}));
  EXPECT_EQ(runner_->calls(), (std::vector<Argv>{
                                  {"resolvectl", "dns", "qv0", "1.1.1.1", "2001:4860:4860::8888"},
                                  {"resolvectl", "domain", "qv0", "~."},
                              }));
  EXPECT_TRUE(logs_.contains("DNS servers configured dns=1.1.1.1,2001:4860:4860::8888"));

  runner_->clear_calls();
  ASSERT_TRUE(network_.set_dns_servers({"dns.example"}));
  EXPECT_TRUE(runner_->calls().empty());
}

TEST_F(LinuxNetworkConfigTest, MissingResolvedIsAClearFailure) {
  runner_->fail_to_start({"resolvectl"}, "No such file or directory");
  const Status set = network_.set_dns_servers({"1.1.1.1"});
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().text().find("systemd-resolved is not available"), std::string::npos);
  const Status restore = network_.restore_dns();
  ASSERT_FALSE(restore);
  EXPECT_NE(restore.error().text().find("systemd-resolved is not available"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::platform
