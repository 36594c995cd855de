#include "platform/linux/net_admin_broker/request.h"

#include <gtest/gtest.h>

#include "platform/linux/firewall_rule_linux.h"
#include "platform/tunnel_socket_mark.h"

namespace quorvel::platform::net_admin_request {
namespace {

using Words = std::vector<std::string>;

Words run(Words argv) {
  argv.insert(argv.begin(), "run");
  return argv;
}

// Every command line the program's Linux back end sends is accepted as it is.
TEST(NetAdminRequest, TheProgramsOwnCommandsPassUnchanged) {
  const std::string script = *nft_block_script("Quorvel-BlockQUIC", 443, kTunnelSocketMark);
  const std::vector<Words> accepted = {
      {"ip", "-o", "link", "show", "dev", "Quorvel"},
      {"ip", "-d", "-o", "link", "show", "dev", "Quorvel"},
      {"ip", "link", "delete", "dev", "Quorvel"},
      {"ip", "-4", "route", "get", "203.0.113.5"},
      {"ip", "-4", "route", "add", "203.0.113.5/32", "via", "192.0.2.1", "dev", "eth0"},
      {"ip", "-4", "route", "add", "203.0.113.5/32", "dev", "ppp0"},
      {"ip", "-4", "route", "del", "203.0.113.5/32", "via", "192.0.2.1", "dev", "eth0"},
      {"ip", "-4", "route", "add", "0.0.0.0/1", "dev", "Quorvel", "metric", "5"},
      {"ip", "-4", "route", "del", "128.0.0.0/1", "dev", "Quorvel", "metric", "5"},
      {"resolvectl", "dns", "Quorvel", "10.64.0.1", "2001:db8::1"},
      {"resolvectl", "domain", "Quorvel", "~."},
      {"resolvectl", "revert", "Quorvel"},
      {"nft", script},
      {"nft", "delete", "table", "inet", "Quorvel-BlockQUIC"},
      {"nft", "list", "table", "inet", "Quorvel-Test-Control"},
  };
  for (const auto& argv : accepted) {
    std::string why;
    auto request = parse(run(argv), why);
    ASSERT_TRUE(request) << argv[1] << ": " << why;
    const auto* tool = std::get_if<RunTool>(&*request);
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->argv, argv);
  }
}

TEST(NetAdminRequest, OnlyAHostRouteThatIsAddedIsCheckedAgainstTheSystemsRoute) {
  std::string why;
  auto add = parse(run({"ip", "-4", "route", "add", "203.0.113.5/32", "via", "192.0.2.1", "dev", "eth0"}), why);
  ASSERT_TRUE(add);
  EXPECT_EQ(std::get<RunTool>(*add).pinned, (PinnedRoute{"203.0.113.5", "192.0.2.1", "eth0"}));
  auto split = parse(run({"ip", "-4", "route", "add", "0.0.0.0/1", "dev", "Quorvel", "metric", "5"}), why);
  ASSERT_TRUE(split);
  EXPECT_FALSE(std::get<RunTool>(*split).pinned);
}

TEST(NetAdminRequest, EverythingOutsideTheSetIsRefusedWithItsReason) {
  struct Case {
    Words words;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {run({"/usr/sbin/ip", "-4", "route", "get", "192.0.2.1"}), "not a tool the broker runs"},
      {run({"sh", "-c", "id"}), "not a tool the broker runs"},
      {run({"ip", "-4", "route", "add", "0.0.0.0/1", "dev", "eth0", "metric", "5"}), "only through the adapter"},
      {run({"ip", "-4", "route", "add", "10.0.0.0/8", "dev", "eth0"}), "only a host route"},
      {run({"ip", "-4", "route", "add", "203.0.113.5/32", "dev", "Quorvel"}), "never goes into the tunnel"},
      {run({"ip", "-4", "route", "add", "203.0.113.5/32", "via", "192.0.2.1", "dev", "-eth0"}), "not a route"},
      {run({"ip", "-4", "route", "add", "203.0.113.05/32", "dev", "eth0"}), "only a host route"},
      {run({"ip", "-4", "route", "replace", "203.0.113.5/32", "dev", "eth0"}), "does not use"},
      {run({"ip", "-4", "route", "flush", "all"}), "does not use"},
      {run({"ip", "link", "set", "eth0", "down"}), "does not use"},
      {run({"ip", "link", "delete", "dev", "eth0"}), "does not use"},
      {run({"ip", "-batch", "/tmp/x"}), "does not use"},
      {run({"ip", "netns", "exec", "x", "sh"}), "does not use"},
      {run({"nft", "delete", "table", "inet", "filter"}), "not a table of Quorvel"},
      {run({"nft", "flush", "ruleset"}), "does not use"},
      {run({"nft", "-f", "/tmp/rules"}), "does not use"},
      {run({"nft", "add table inet filter; flush ruleset"}), "not a table of Quorvel"},
      {run({"nft", *nft_block_script("Quorvel-BlockQUIC", 443, kTunnelSocketMark) + "; flush ruleset"}),
       "script the program does not use"},
      {run({"resolvectl", "dns", "eth0", "1.1.1.1"}), "only for the adapter"},
      {run({"resolvectl", "dns", "Quorvel", "dns.example"}), "not an IP address"},
      {run({"resolvectl", "domain", "Quorvel", "example.com"}), "does not use"},
      {{"tun", "10.64.0.2", "0.0.0.0", "1420", "1"}, "netmask is 255.255.255.255"},
      {{"tun", "10.64.0.2", "255.255.255.0", "1420", "1"}, "netmask is 255.255.255.255"},
      {{"tun", "10.64.0.2", "255.255.255.255", "100", "1"}, "not an MTU"},
      {{"tun", "10.64.0.2", "255.255.255.255", "1420"}, "tun needs"},
      {{"mark", "eth0"}, "mark takes only the socket"},
      {{"guard", "filter"}, "not a table of Quorvel"},
      {{"guard"}, "one to four"},
      {{"exec", "/bin/sh"}, "not a request the broker serves"},
      {{}, "an empty request"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(parse(c.words, why)) << (c.words.size() > 1 ? c.words[1] : "");
    EXPECT_NE(why.find(c.reason), std::string::npos) << "reason: " << why << ", expected: " << c.reason;
  }
}

TEST(NetAdminRequest, TheAdapterRequestCarriesItsCheckedFields) {
  std::string why;
  auto tun = parse({"tun", "10.64.0.2", "255.255.255.255", "1420", "1"}, why);
  ASSERT_TRUE(tun) << why;
  EXPECT_EQ(std::get<OpenTun>(*tun), (OpenTun{{10, 64, 0, 2}, {255, 255, 255, 255}, 1420, true}));
}

TEST(NetAdminRequest, TheQuicScriptIsTheFirewallBackEndsOwn) {
  EXPECT_EQ(quic_block_script("Quorvel-BlockQUIC", 443), *nft_block_script("Quorvel-BlockQUIC", 443, kTunnelSocketMark));
}

TEST(NetAdminRequest, TheSystemsRouteIsReadFromIpRouteGet) {
  EXPECT_EQ(parse_route_get("203.0.113.5 via 192.0.2.1 dev eth0 src 192.0.2.2 uid 1000 \n    cache \n"),
            (PinnedRoute{"203.0.113.5", "192.0.2.1", "eth0"}));
  EXPECT_EQ(parse_route_get("203.0.113.5 dev ppp0 src 10.0.0.2\n"), (PinnedRoute{"203.0.113.5", "", "ppp0"}));
  EXPECT_FALSE(parse_route_get("local 127.0.0.1 dev lo src 127.0.0.1\n"));
}

}  // namespace
}  // namespace quorvel::platform::net_admin_request
