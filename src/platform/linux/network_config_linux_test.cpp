/*
 * Tests the Linux network back end against a FakeCommandRunner, which records every argv it is
 * given and answers from canned replies, and a ListJournal, which keeps one text per change the
 * back end records. The parser tests feed `ip` output straight to parse_linux_route_get and
 * parse_linux_link_index. The fixture tests queue replies for the link query and the route lookup,
 * then call configure_routes, restore_routes, set_dns_servers, restore_dns or undo. They compare
 * the exact command lines run and the journal entries left. A successful restore must delete
 * routes newest first and empty the journal, while a restore that cannot run must leave every
 * entry recorded.
 */
#include "platform/linux/network_config_linux.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/fake_command_runner.h"
#include "util/log.h"

namespace quorvel::platform {
namespace {

using Argv = std::vector<std::string>;
using boost::asio::ip::make_address_v4;

// The relay and the tunnel's own address used by every route test; kRouteGet looks up the route to
// kServer, so its last word must stay equal to kServer's text.
const auto kServer = make_address_v4("203.0.113.5");
const auto kAssigned = make_address_v4("10.66.0.2");
// The adapter query that configure_routes issues first for the fixture's adapter "qv0"; replies
// are keyed on this argv, so a changed adapter name needs a changed key.
const Argv kLink{"ip", "-o", "link", "show", "dev", "qv0"};
const Argv kRouteGet{"ip", "-4", "route", "get", "203.0.113.5"};
// Single-line `ip -o` output: the leading "9:" is the index the parser reads, and the literal
// backslash stands where `-o` joins what would be separate lines.
const std::string kLinkOutput =
    "9: qv0: <POINTOPOINT,MULTICAST,NOARP,UP,LOWER_UP> mtu 1420 qdisc fq_codel state UNKNOWN mode DEFAULT "
    "group default qlen 500\\    link/none \n";

// What `ip -4 route get` prints on Debian 12 (iproute2 6.1).
TEST(LinuxRouteGet, PinsGatewayAndDeviceOfAUnicastRouteOnly) {
  // Each case pairs one output with the expected parse: gateway plus device for a gateway route,
  // empty gateway for a device-only route, and nullopt for local, broadcast and unreachable
  // routes, an IPv6 next hop, a gateway that is not a plain IPv4 literal, a device word starting
  // with a dash, a route with no device, and empty output.
  const struct {
    const char* output;
    std::optional<LinuxRoute> route;
  } cases[] = {
      {"203.0.113.5 via 192.0.2.1 dev eth0 src 192.0.2.7 uid 0 \n    cache \n", LinuxRoute{"192.0.2.1", "eth0"}},
      // A more specific route than the default one.
      {"203.0.113.5 via 10.20.0.1 dev wlan0 table main src 10.20.0.9 uid 1000 \n    cache \n",
       LinuxRoute{"10.20.0.1", "wlan0"}},
      // PPP: the default route has no gateway.
      {"203.0.113.5 dev ppp0 src 100.64.3.2 uid 0 \n    cache \n", LinuxRoute{"", "ppp0"}},
      // The relay on the local link.
      {"192.0.2.9 dev eth0 src 192.0.2.7 uid 0 \n    cache \n", LinuxRoute{"", "eth0"}},
      {"local 203.0.113.5 dev lo table local src 203.0.113.5 uid 0 \n    cache <local> \n", std::nullopt},
      {"broadcast 192.0.2.255 dev eth0 table local src 192.0.2.7 uid 0 \n    cache <local,brd> \n", std::nullopt},
      {"unreachable 203.0.113.5 uid 0 \n    cache \n", std::nullopt},
      {"203.0.113.5 via inet6 fe80::1 dev eth0 src 192.0.2.7 uid 0 \n", std::nullopt},
      {"203.0.113.5 via 192.0.2.1;reboot dev eth0 \n", std::nullopt},
      {"203.0.113.5 via 192.0.2.1 dev -f \n", std::nullopt},
      {"203.0.113.5 via 192.0.2.1 \n", std::nullopt},
      {"", std::nullopt},
  };
  // Streaming the output into the failure message names the case that failed.
  for (const auto& c : cases) EXPECT_EQ(parse_linux_route_get(c.output), c.route) << c.output;
}

// Output that does not begin with a number, such as ip's message for a missing device, must give
// nullopt rather than a guessed index.
TEST(LinuxLinkIndex, ReadsTheLeadingNumber) {
  EXPECT_EQ(parse_linux_link_index(kLinkOutput), 9u);
  EXPECT_EQ(parse_linux_link_index(""), std::nullopt);
  EXPECT_EQ(parse_linux_link_index("Device \"qv0\" does not exist.\n"), std::nullopt);
}

// Keeps what the back end records, as one text per change.
class ListJournal final : public ChangeJournal {
 public:
  // recording appends the change's text; removed must find that identical text, so a deletion
  // whose words differ from the recorded ones fails the test at once.
  void recording(const NetworkChange& change) override { entries.push_back(text(change)); }
  void removed(const NetworkChange& change) override {
    auto it = std::find(entries.begin(), entries.end(), text(change));
    ASSERT_NE(it, entries.end()) << "removed what was never recorded: " << text(change);
    // Only the first match is erased, so two identical recordings need two removals.
    entries.erase(it);
  }
  static std::string text(const NetworkChange& change) {
    std::string out = change.kind == NetworkChange::Kind::Route ? "route" : change.kind == NetworkChange::Kind::Dns ? "dns" : "adapter";
    for (const auto& w : change.words) out += " " + w;
    return out;
  }
  std::vector<std::string> entries;
};

// runner_ and journal_ are declared before network_, so both exist when network_ is built and the
// constructor can attach the journal; logs_ captures log lines for the contains checks.
class LinuxNetworkConfigTest : public ::testing::Test {
 protected:
  LinuxNetworkConfigTest() { network_.set_journal(journal_); }
  std::shared_ptr<FakeCommandRunner> runner_ = std::make_shared<FakeCommandRunner>();
  std::shared_ptr<ListJournal> journal_ = std::make_shared<ListJournal>();
  LinuxNetworkConfig network_{runner_, "qv0"};
  log::ScopedCapture logs_;
};

// Expects the link query, the route lookup, a /32 host route to the relay through its current
// gateway and device, then the two /1 halves on the adapter with metric 5, all tagged proto 81.
// Each add is journaled with its argument tail.
TEST_F(LinuxNetworkConfigTest, RoutesGoThroughTheRelaysOwnRouteAndOnTheAdapterAndComeOffNamedSo) {
  runner_->reply(kLink, {.stdout_text = kLinkOutput});
  runner_->reply(kRouteGet, {.stdout_text = "203.0.113.5 via 192.0.2.1 dev eth0 src 192.0.2.7 uid 0 \n    cache \n"});
  ASSERT_TRUE(network_.configure_routes(kServer, kAssigned));
  EXPECT_EQ(journal_->entries, (std::vector<std::string>{
                                   "route 203.0.113.5/32 via 192.0.2.1 dev eth0 proto 81",
                                   "route 0.0.0.0/1 dev qv0 metric 5 proto 81",
                                   "route 128.0.0.0/1 dev qv0 metric 5 proto 81",
                               }));
  EXPECT_EQ(runner_->calls(), (std::vector<Argv>{
                                  kLink,
                                  kRouteGet,
                                  {"ip", "-4", "route", "add", "203.0.113.5/32", "via", "192.0.2.1", "dev", "eth0", "proto", "81"},
                                  {"ip", "-4", "route", "add", "0.0.0.0/1", "dev", "qv0", "metric", "5", "proto", "81"},
                                  {"ip", "-4", "route", "add", "128.0.0.0/1", "dev", "qv0", "metric", "5", "proto", "81"},
                              }));
  // Dropping the recorded calls makes the next comparison cover only what the restore runs.
  runner_->clear_calls();
  EXPECT_TRUE(network_.restore_routes(kServer));
  // Deletions run in reverse order of the adds and repeat each add's words exactly, so the halves
  // leave before the relay's host route.
  EXPECT_EQ(runner_->calls(), (std::vector<Argv>{
                                  {"ip", "-4", "route", "del", "128.0.0.0/1", "dev", "qv0", "metric", "5", "proto", "81"},
                                  {"ip", "-4", "route", "del", "0.0.0.0/1", "dev", "qv0", "metric", "5", "proto", "81"},
                                  {"ip", "-4", "route", "del", "203.0.113.5/32", "via", "192.0.2.1", "dev", "eth0", "proto", "81"},
                              }));
  EXPECT_TRUE(logs_.contains("INFO quorvel_client_lib::tunnel::platform: VPN routes removed server_ip=203.0.113.5"));
  EXPECT_TRUE(journal_->entries.empty());
}

// A lookup with no "via" gives a host route on that device alone; the call count stays five, as in
// the gateway case.
TEST_F(LinuxNetworkConfigTest, ADeviceOnlyRouteGivesAHostRouteOnThatDevice) {
  runner_->reply(kLink, {.stdout_text = kLinkOutput});
  runner_->reply(kRouteGet, {.stdout_text = "203.0.113.5 dev ppp0 src 100.64.3.2 uid 0 \n    cache \n"});
  ASSERT_TRUE(network_.configure_routes(kServer, kAssigned));
  EXPECT_EQ(runner_->calls()[2], (Argv{"ip", "-4", "route", "add", "203.0.113.5/32", "dev", "ppp0", "proto", "81"}));
  EXPECT_EQ(runner_->calls().size(), 5u);
  runner_->clear_calls();
  EXPECT_TRUE(network_.restore_routes(kServer));
  // The host route comes off last, with the same device-only words it was added with.
  EXPECT_EQ(runner_->calls().back(), (Argv{"ip", "-4", "route", "del", "203.0.113.5/32", "dev", "ppp0", "proto", "81"}));
}

TEST_F(LinuxNetworkConfigTest, ASplitRouteRefusedFailsAndWhatWasAddedStillComesOff) {
  runner_->reply(kLink, {.stdout_text = kLinkOutput});
  runner_->reply(kRouteGet, {.stdout_text = "203.0.113.5 via 192.0.2.1 dev eth0 \n"});
  // The reply is keyed on an argv prefix, so it answers the full add of the second half with exit
  // 2 and leaves the earlier adds succeeding.
  runner_->reply({"ip", "-4", "route", "add", "128.0.0.0/1"},
                 {.exit_code = 2, .stderr_text = "Error: Device for nexthop is not up.\n"});
  const Status status = network_.configure_routes(kServer, kAssigned);
  ASSERT_FALSE(status);
  // The status must carry the command's stderr text so the user sees the kernel's reason.
  EXPECT_NE(status.error().text().find("Device for nexthop is not up"), std::string::npos) << status.error().text();
  // The two routes added before the failure stay journaled, and restore deletes exactly those,
  // newest first.
  EXPECT_EQ(journal_->entries, (std::vector<std::string>{"route 203.0.113.5/32 via 192.0.2.1 dev eth0 proto 81",
                                                         "route 0.0.0.0/1 dev qv0 metric 5 proto 81"}));
  runner_->clear_calls();
  EXPECT_TRUE(network_.restore_routes(kServer));
  EXPECT_EQ(runner_->calls(), (std::vector<Argv>{
                                  {"ip", "-4", "route", "del", "0.0.0.0/1", "dev", "qv0", "metric", "5", "proto", "81"},
                                  {"ip", "-4", "route", "del", "203.0.113.5/32", "via", "192.0.2.1", "dev", "eth0", "proto", "81"},
                              }));
  EXPECT_TRUE(journal_->entries.empty());
}

// Each case must fail before either /1 half is added: a missing adapter, a failing route lookup, a
// local route, a route that already leaves through qv0, or a refused host route. The error must
// contain the given fragment.
TEST_F(LinuxNetworkConfigTest, WithoutAdapterRouteToTheRelayOrHostRouteNoSplitRouteIsAdded) {
  const struct {
    const char* what;
    CommandOutput link;
    CommandOutput routes;
    CommandOutput host_route;
    const char* error;
  } cases[] = {
      {"no adapter", {.exit_code = 1, .stderr_text = "Device \"qv0\" does not exist.\n"}, {}, {}, "not found"},
      {"relay unreachable",
       {.stdout_text = kLinkOutput},
       {.exit_code = 2, .stderr_text = "RTNETLINK answers: Network is unreachable\n"},
       {},
       "No route to the relay 203.0.113.5 (RTNETLINK answers: Network is unreachable)"},
      {"relay is a local address",
       {.stdout_text = kLinkOutput},
       {.stdout_text = "local 203.0.113.5 dev lo table local src 203.0.113.5 uid 0 \n"},
       {},
       "No route to the relay"},
      {"route to the relay leads into the tunnel",
       {.stdout_text = kLinkOutput},
       {.stdout_text = "203.0.113.5 dev qv0 src 10.66.0.2 uid 0 \n"},
       {},
       "leads into the tunnel"},
      {"host route refused",
       {.stdout_text = kLinkOutput},
       {.stdout_text = "203.0.113.5 via 192.0.2.1 dev eth0\n"},
       {.exit_code = 2, .stderr_text = "Error: Nexthop has invalid gateway.\n"},
       "Nexthop has invalid gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh runner and config per case keep one case's replies and recorded routes out of the
    // next.
    auto runner = std::make_shared<FakeCommandRunner>();
    LinuxNetworkConfig network(runner, "qv0");
    runner->reply(kLink, c.link);
    runner->reply(kRouteGet, c.routes);
    // This prefix reply answers the host route add; only the last case makes it fail.
    runner->reply({"ip", "-4", "route", "add"}, c.host_route);
    const Status status = network.configure_routes(kServer, kAssigned);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().text().find(c.error), std::string::npos) << status.error().text();
    for (const Argv& call : runner->calls()) {
      // Index 4 is the destination word of an `ip -4 route` line, and the size check keeps the
      // index in range for shorter calls; no call may name a /1 half.
      EXPECT_TRUE(call.size() < 5 || (call[4] != "0.0.0.0/1" && call[4] != "128.0.0.0/1"));
    }
    runner->clear_calls();
    EXPECT_TRUE(network.restore_routes(kServer));
    // Nothing was recorded, so the restore runs no command and still succeeds.
    EXPECT_TRUE(runner->calls().empty());
  }
}

// The broker gone (killed) between connect and disconnect: no deletion can
// run. The routes stay recorded for the next start and the restore says so
// instead of logging them removed.
TEST_F(LinuxNetworkConfigTest, ARestoreThatCannotRunKeepsTheRoutesRecordedAndFails) {
  runner_->reply(kLink, {.stdout_text = kLinkOutput});
  runner_->reply(kRouteGet, {.stdout_text = "203.0.113.5 via 192.0.2.1 dev eth0 \n"});
  ASSERT_TRUE(network_.configure_routes(kServer, kAssigned));
  // From here every command starting with "ip" fails to launch, so no deletion can run.
  runner_->fail_to_start({"ip"}, "The network-administration broker is not reachable: Broken pipe");
  const Status restored = network_.restore_routes(kServer);
  ASSERT_FALSE(restored);
  EXPECT_NE(restored.error().text().find("Broken pipe"), std::string::npos) << restored.error().text();
  // All three routes must stay journaled so a later start can still remove them.
  EXPECT_EQ(journal_->entries.size(), 3u) << "every route still recorded";
  EXPECT_FALSE(logs_.contains("VPN routes removed"));
}

// A "File exists" answer to the host route add still lets configure_routes succeed and add both
// halves. Because that host route is never recorded, restore deletes only the two halves and the
// journal ends empty.
TEST_F(LinuxNetworkConfigTest, AnExistingHostRouteIsUsedButNotRemoved) {
  // Made by someone else: the relay is reachable through it, so the tunnel
  // must still get its split routes, and the route is not recorded as ours.
  runner_->reply(kLink, {.stdout_text = kLinkOutput});
  runner_->reply(kRouteGet, {.stdout_text = "203.0.113.5 via 192.0.2.1 dev eth0 src 192.0.2.7 uid 0 \n"});
  runner_->reply({"ip", "-4", "route", "add", "203.0.113.5/32"},
                 {.exit_code = 2, .stderr_text = "RTNETLINK answers: File exists\n"});
  ASSERT_TRUE(network_.configure_routes(kServer, kAssigned));
  EXPECT_EQ(runner_->calls().back(), (Argv{"ip", "-4", "route", "add", "128.0.0.0/1", "dev", "qv0", "metric", "5", "proto", "81"}));
  runner_->clear_calls();
  EXPECT_TRUE(network_.restore_routes(kServer));
  EXPECT_EQ(runner_->calls(), (std::vector<Argv>{
                                  {"ip", "-4", "route", "del", "128.0.0.0/1", "dev", "qv0", "metric", "5", "proto", "81"},
                                  {"ip", "-4", "route", "del", "0.0.0.0/1", "dev", "qv0", "metric", "5", "proto", "81"},
                              }));
  EXPECT_TRUE(journal_->entries.empty());
}

// Only entries that parse as address literals reach resolvectl, and IPv6 is passed in its
// compressed form, so "2001:4860:4860:0:0:0:0:8888" becomes "2001:4860:4860::8888". The "~."
// routing domain is set on the adapter, the change is journaled as "dns qv0", and restore_dns
// removes that entry.
TEST_F(LinuxNetworkConfigTest, DnsGoesToResolvedWithAddressLiteralsOnly) {
  ASSERT_TRUE(network_.set_dns_servers({"1.1.1.1", "$(reboot)", "2001:4860:4860:0:0:0:0:8888"}));
  EXPECT_EQ(runner_->calls(), (std::vector<Argv>{
                                  {"resolvectl", "dns", "qv0", "1.1.1.1", "2001:4860:4860::8888"},
                                  {"resolvectl", "domain", "qv0", "~."},
                              }));
  EXPECT_TRUE(logs_.contains("DNS servers configured dns=1.1.1.1,2001:4860:4860::8888"));
  EXPECT_EQ(journal_->entries, (std::vector<std::string>{"dns qv0"}));
  ASSERT_TRUE(network_.restore_dns());
  EXPECT_TRUE(journal_->entries.empty());

  runner_->clear_calls();
  // When no literal remains, no command runs at all, yet the call reports success.
  ASSERT_TRUE(network_.set_dns_servers({"dns.example"}));
  EXPECT_TRUE(runner_->calls().empty());
}

// When resolvectl cannot start, both set_dns_servers and restore_dns fail with a message naming
// systemd-resolved, and nothing is journaled.
TEST_F(LinuxNetworkConfigTest, MissingResolvedIsAClearFailure) {
  runner_->fail_to_start({"resolvectl"}, "No such file or directory");
  const Status set = network_.set_dns_servers({"1.1.1.1"});
  ASSERT_FALSE(set);
  EXPECT_TRUE(journal_->entries.empty()) << "nothing was changed, nothing stays on record";
  EXPECT_NE(set.error().text().find("systemd-resolved is not available"), std::string::npos);
  const Status restore = network_.restore_dns();
  ASSERT_FALSE(restore);
  EXPECT_NE(restore.error().text().find("systemd-resolved is not available"), std::string::npos);
}

// A record is a file in the user's folder: only the shapes this back end
// makes are undone, and nothing else reaches a command line.
TEST_F(LinuxNetworkConfigTest, UndoRunsOnlyChangesOfTheShapesItMakes) {
  using K = NetworkChange::Kind;
  // Accepted shapes map to one exact command each: a /32 route with or without a gateway, a /1
  // half on qv0 with metric 5, with or without proto 81, a Dns or Adapter change for qv0. Every
  // other shape must run nothing: another prefix, a table word, a gateway that is not a literal, a
  // dash device, a half on another device, another proto, empty words, or another interface.
  const struct {
    NetworkChange change;
    std::vector<Argv> calls;
  } cases[] = {
      {{K::Route, {"203.0.113.5/32", "via", "192.0.2.1", "dev", "eth0"}},
       {{"ip", "-4", "route", "del", "203.0.113.5/32", "via", "192.0.2.1", "dev", "eth0"}}},
      {{K::Route, {"203.0.113.5/32", "dev", "ppp0"}}, {{"ip", "-4", "route", "del", "203.0.113.5/32", "dev", "ppp0"}}},
      {{K::Route, {"0.0.0.0/1", "dev", "qv0", "metric", "5"}},
       {{"ip", "-4", "route", "del", "0.0.0.0/1", "dev", "qv0", "metric", "5"}}},
      {{K::Dns, {"qv0"}}, {{"resolvectl", "revert", "qv0"}}},
      {{K::Adapter, {"qv0"}}, {{"ip", "-d", "-o", "link", "show", "dev", "qv0"}}},  // not there any more
      {{K::Route, {"0.0.0.0/0", "via", "192.0.2.1", "dev", "eth0"}}, {}},           // never ours
      {{K::Route, {"203.0.113.5/32", "via", "192.0.2.1", "dev", "eth0", "table", "7"}}, {}},
      {{K::Route, {"203.0.113.5/32", "via", "$(reboot)", "dev", "eth0"}}, {}},
      {{K::Route, {"203.0.113.5/32", "dev", "-n"}}, {}},
      {{K::Route, {"0.0.0.0/1", "dev", "eth0", "metric", "5"}}, {}},
      {{K::Route, {"203.0.113.5/32", "via", "192.0.2.1", "dev", "eth0", "proto", "81"}},
       {{"ip", "-4", "route", "del", "203.0.113.5/32", "via", "192.0.2.1", "dev", "eth0", "proto", "81"}}},
      {{K::Route, {"128.0.0.0/1", "dev", "qv0", "metric", "5", "proto", "81"}},
       {{"ip", "-4", "route", "del", "128.0.0.0/1", "dev", "qv0", "metric", "5", "proto", "81"}}},
      {{K::Route, {"203.0.113.5/32", "via", "192.0.2.1", "dev", "eth0", "proto", "3"}}, {}},
      {{K::Route, {}}, {}},
      {{K::Dns, {"eth0"}}, {}},
      {{K::Adapter, {"eth0"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ListJournal::text(c.change));
    runner_->clear_calls();
    // Re-queued for every case; only an Adapter undo queries the link, and it learns that qv0 is
    // gone, so nothing is deleted.
    runner_->reply({"ip", "-d", "-o", "link", "show"},
                   {.exit_code = 1, .stderr_text = "Device \"qv0\" does not exist.\n"});
    // undo reports success both when it runs a command and when it refuses a shape.
    EXPECT_TRUE(network_.undo(c.change));
    EXPECT_EQ(runner_->calls(), c.calls);
  }
}

// The Adapter undo queries the link with -d. Only the tun device's details lead to `ip link
// delete`; the veth's details leave only the query run.
TEST_F(LinuxNetworkConfigTest, UndoRemovesALeftOverTunDeviceButNoOtherLink) {
  const std::string tun =
      "9: qv0: <POINTOPOINT,MULTICAST,NOARP,UP,LOWER_UP> mtu 1420 qdisc fq_codel state UNKNOWN mode DEFAULT group "
      "default qlen 500\\    link/none  promiscuity 0 minmtu 68 maxmtu 65535 \\    tun type tun pi off vnet_hdr off "
      "persist on addrgenmode random numtxqueues 1 \n";
  const std::string veth =
      "9: qv0@if8: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP mode DEFAULT group default qlen "
      "1000\\    link/ether 0a:1b:2c:3d:4e:5f brd ff:ff:ff:ff:ff:ff link-netnsid 0 promiscuity 0 \\    veth "
      "addrgenmode eui64 \n";
  const Argv show{"ip", "-d", "-o", "link", "show", "dev", "qv0"};
  runner_->reply(show, {.stdout_text = tun});
  ASSERT_TRUE(network_.undo({NetworkChange::Kind::Adapter, {"qv0"}}));
  EXPECT_EQ(runner_->calls(), (std::vector<Argv>{show, {"ip", "link", "delete", "dev", "qv0"}}));

  auto runner = std::make_shared<FakeCommandRunner>();
  LinuxNetworkConfig network(runner, "qv0");
  runner->reply(show, {.stdout_text = veth});
  ASSERT_TRUE(network.undo({NetworkChange::Kind::Adapter, {"qv0"}}));
  EXPECT_EQ(runner->calls(), (std::vector<Argv>{show}));

  // A launch failure makes undo return false, unlike a refused shape, which returns true.
  runner->fail_to_start({"ip"}, "No such file or directory");
  EXPECT_FALSE(network.undo({NetworkChange::Kind::Route, {"203.0.113.5/32", "dev", "ppp0"}}))
      << "kept for a later try";
}

}  // namespace
}  // namespace quorvel::platform
