/*
 * Drives WindowsNetworkConfig through a FakeCommandRunner that answers with replies scripted per
 * argument list and records every call, so the exact cmd and PowerShell lines, their order and the
 * log output are checked without Windows. The fixture scripts the index, fallback and best-route
 * lookups and the route table read-backs that configure_routes trusts over route.exe's output.
 * Free-standing tests cover the index and best-route parsers. The rest follow configure_routes,
 * restore_routes, the DNS calls and undo through success, refusal, left-over routes and localised
 * output, and check what restore_routes deletes afterwards.
 */
#include "platform/windows/network_config_windows.h"

#include <gtest/gtest.h>

#include "platform/fake_command_runner.h"
#include "util/log.h"

namespace quorvel::platform {
namespace {

using Argv = std::vector<std::string>;
using boost::asio::ip::make_address_v4;

// Argument lists as WindowsNetworkConfig::cmd and ::powershell build them, used both to script
// replies and to compare recorded calls.
Argv cmd(std::string text) { return {"cmd", "/C", std::move(text)}; }
Argv ps(std::string script) { return {"powershell", "-Command", std::move(script)}; }

const std::string kSearch = "netsh interface ipv4 show addresses | findstr /C:\"10.66.0.2\"";
const std::string kIndexByAddress =
    "Get-NetIPAddress -IPAddress '10.66.0.2' | Select-Object -ExpandProperty InterfaceIndex";
// Only run when the address lookup yields no index.
const std::string kIndexByDriver = "(Get-NetAdapter | Where-Object { $_.InterfaceDescription -match 'Wintun' }).ifIndex";
const std::string kBestRoute =
    "$r = Find-NetRoute -RemoteIPAddress '203.0.113.5' -ErrorAction SilentlyContinue; "
    "$n = $r | Where-Object { $_.NextHop } | Select-Object -First 1; "
    "$a = $r | Where-Object { $_.IPAddress } | Select-Object -First 1; "
    "'' + $n.InterfaceIndex + ' ' + $n.NextHop + ' ' + $a.IPAddress";
// What the tools print on a Windows 11 machine.
const std::string kFindstrOutput = "    IP Address:                           10.66.0.2\r\n";
// configure_routes judges a route by the exit status and the table read-back; this text only ends
// up in its error message.
const std::string kRouteOk = " OK!\r\n";
const std::string kRouteNotFound = "The route addition failed: Element not found.\r\n\r\n";

const std::string kHostRouteAdd = "route add 203.0.113.5 mask 255.255.255.255 192.168.1.1 IF 4";

const auto kServer = make_address_v4("203.0.113.5");
const auto kAssigned = make_address_v4("10.66.0.2");

class WindowsNetworkConfigTest : public ::testing::Test {
 protected:
  // Tests that need a fresh runner reassign runner_ and build their own WindowsNetworkConfig,
  // because network_ keeps the runner it was made with while the helpers below always script
  // runner_.
  std::shared_ptr<FakeCommandRunner> runner_ = std::make_shared<FakeCommandRunner>();
  WindowsNetworkConfig network_{runner_, "Quorvel"};
  // Captures log lines so tests can look for "LEVEL logger: message key=value" text.
  log::ScopedCapture logs_;

  // `best_route` is what the relay query prints: "<if index> <next hop> <source>".
  void script_lookups(std::string index, std::string fallback, std::string best_route) {
    runner_->reply(cmd(kSearch), {.stdout_text = kFindstrOutput});
    runner_->reply(ps(kIndexByAddress), {.stdout_text = std::move(index)});
    // Scripted even when the address lookup succeeds; the exact call lists below show it is then
    // never run.
    runner_->reply(ps(kIndexByDriver), {.stdout_text = std::move(fallback)});
    runner_->reply(ps(kBestRoute), {.stdout_text = std::move(best_route)});
  }
  // What the route table read-back shows for one route, once per query in
  // turn (the last state then stays).
  void table(const std::string& prefix, const std::string& if_index, std::vector<bool> states) {
    for (bool present : states) {
      // A present route prints its prefix with CRLF, which configure_routes trims before comparing
      // it with the prefix; an absent one prints nothing.
      runner_->reply(ps(windows_route_query_script(prefix, if_index)),
                     {.stdout_text = present ? prefix + "\r\n" : ""});
    }
  }
  // The host route (interface 4) and both halves (interface `tunnel`) are
  // absent before their add and present after it.
  void routes_go_in(const std::string& tunnel = "12", const std::string& host_if = "4") {
    // Host route queries name the best route's interface and the halves name the tunnel's,
    // matching the "IF" of each add.
    table("203.0.113.5/32", host_if, {false, true});
    table("0.0.0.0/1", tunnel, {false, true});
    table("128.0.0.0/1", tunnel, {false, true});
  }
};

// The read-back call for one prefix and interface, as it appears among the recorded calls.
Argv query(const std::string& prefix, const std::string& if_index) {
  return ps(windows_route_query_script(prefix, if_index));
}

TEST(WindowsInterfaceIndex, ParsesOnlyAPlainUnsigned32BitNumber) {
  const struct {
    const char* text;
    std::optional<std::uint32_t> index;
  } cases[] = {
      {"12", 12u},         {"+7", 7u},          {"0", 0u},       {"4294967295", 4294967295u},
      {"", std::nullopt},  {"+", std::nullopt}, {"-1", std::nullopt}, {"4294967296", std::nullopt},
      {"7\r\n9", std::nullopt}, {"7a", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  // "0" parses here and is refused only later by parse_windows_best_route; "7\r\n9" fails because
  // the inner line break is not a digit.
  for (const auto& c : cases) EXPECT_EQ(parse_windows_interface_index(c.text), c.index) << c.text;
}

TEST(WindowsBestRoute, PinsTheNextHopOrTheOnLinkSourceButNeverTheUnspecifiedAddress) {
  const struct {
    const char* text;
    std::optional<WindowsRoute> route;
  } cases[] = {
      {"4 192.168.1.1 192.168.1.20", WindowsRoute{4, "192.168.1.1"}},
      // On-link (the relay on the LAN, or a point-to-point link).
      {"17 0.0.0.0 10.64.12.7", WindowsRoute{17, "10.64.12.7"}},
      {"17 0.0.0.0", std::nullopt},
      {"17 0.0.0.0 0.0.0.0", std::nullopt},
      {"4 255.255.255.255 192.168.1.20", std::nullopt},
      {"4 fe80::1 192.168.1.20", std::nullopt},
      {"4 192.168.1.1&calc 192.168.1.20", std::nullopt},
      {"0 192.168.1.1 192.168.1.20", std::nullopt},
      {"  ", std::nullopt},  // no route at all: Find-NetRoute printed nothing
      {"4 192.168.1.1 192.168.1.20 extra", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_windows_best_route(c.text), c.route) << c.text;
}

TEST_F(WindowsNetworkConfigTest, SetsFirstServerPrimaryAndAddsTheRestWithIndex) {
  ASSERT_TRUE(network_.set_dns_servers({"1.1.1.1", "8.8.8.8", "9.9.9.9"}));
  // The first server replaces the list with "static ... primary", and each further one is added
  // with index k + 1, so the third gets index=3.
  EXPECT_EQ(runner_->calls(), (std::vector<Argv>{
                                  cmd("netsh interface ip set dns name=\"Quorvel\" static 1.1.1.1 primary"),
                                  cmd("netsh interface ip add dns name=\"Quorvel\" 8.8.8.8 index=2"),
                                  cmd("netsh interface ip add dns name=\"Quorvel\" 9.9.9.9 index=3"),
                              }));
  EXPECT_TRUE(logs_.contains("INFO quorvel_client_lib::tunnel::platform: DNS servers configured dns=1.1.1.1,8.8.8.8,9.9.9.9"));
}

TEST_F(WindowsNetworkConfigTest, OnlyAddressLiteralsReachTheCommandLine) {
  ASSERT_TRUE(network_.set_dns_servers({"1.1.1.1 & calc.exe", "dns.example", "2606:4700:4700:0::1111", "fe80::1%12",
                                        "8.8.8.8"}));
  EXPECT_EQ(runner_->calls(),
            (std::vector<Argv>{
                cmd("netsh interface ip set dns name=\"Quorvel\" static 2606:4700:4700::1111 primary"),
                cmd("netsh interface ip add dns name=\"Quorvel\" 8.8.8.8 index=2"),
            }));
}

TEST(WindowsNetworkConfigNames, AnAdapterNameThatWouldChangeCmdsTextRunsNothing) {
  auto runner = std::make_shared<FakeCommandRunner>();
  // A double quote in the name would close netsh's name="..." quoting.
  WindowsNetworkConfig network(runner, "Quorvel\" & calc & \"");
  auto set = network.set_dns_servers({"1.1.1.1"});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), AppError::other("Unsafe adapter name: Quorvel\" & calc & \""));
  // restore_dns makes the same check, so it also fails before any command runs.
  EXPECT_FALSE(network.restore_dns());
  EXPECT_TRUE(runner->calls().empty());
}

TEST_F(WindowsNetworkConfigTest, DnsCommandExitCodeWarnsAndGoesOnButStartFailureStops) {
  runner_->reply(cmd("netsh interface ip set dns name=\"Quorvel\" static 1.1.1.1 primary"),
                 {.exit_code = 1, .stderr_text = "The filename, directory name, or volume label syntax is incorrect."});
  // Exit status 1 only logs a warning; the second server is still added and the call succeeds.
  ASSERT_TRUE(network_.set_dns_servers({"1.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(runner_->calls().size(), 2u);
  EXPECT_TRUE(logs_.contains("WARN quorvel_client_lib::tunnel::platform: DNS set command failed: The filename"));
  EXPECT_TRUE(logs_.contains("DNS servers configured"));

  runner_->clear_calls();
  // A start failure at k = 1 returns at once, and the DNS journal record stays, since the first
  // command already ran.
  runner_->fail_to_start(cmd("netsh interface ip add dns name=\"Quorvel\" 8.8.8.8 index=2"), "Access is denied.");
  const Status status = network_.set_dns_servers({"1.1.1.1", "8.8.8.8", "9.9.9.9"});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "Access is denied.");
  EXPECT_EQ(runner_->calls().size(), 2u);  // 9.9.9.9 never tried
}

TEST_F(WindowsNetworkConfigTest, AddsHostAndSplitRoutesAndRemovesExactlyThose) {
  script_lookups("12\r\n", "", "4 192.168.1.1 192.168.1.20\r\n");
  runner_->reply(cmd(kHostRouteAdd), {.stdout_text = kRouteOk});
  routes_go_in();
  // Each route costs a read-back, an add and a second read-back; the halves use the assigned
  // address as gateway and carry " metric 5".
  ASSERT_TRUE(network_.configure_routes(kServer, kAssigned));
  EXPECT_EQ(runner_->calls(), (std::vector<Argv>{
                                  cmd(kSearch),
                                  ps(kIndexByAddress),
                                  ps(kBestRoute),
                                  query("203.0.113.5/32", "4"),
                                  cmd("route add 203.0.113.5 mask 255.255.255.255 192.168.1.1 IF 4"),
                                  query("203.0.113.5/32", "4"),
                                  query("0.0.0.0/1", "12"),
                                  cmd("route add 0.0.0.0 mask 128.0.0.0 10.66.0.2 metric 5 IF 12"),
                                  query("0.0.0.0/1", "12"),
                                  query("128.0.0.0/1", "12"),
                                  cmd("route add 128.0.0.0 mask 128.0.0.0 10.66.0.2 metric 5 IF 12"),
                                  query("128.0.0.0/1", "12"),
                              }));
  // Pins the exact PowerShell text that the read-back helpers generate.
  EXPECT_EQ(windows_route_query_script("0.0.0.0/1", "12"),
            "Get-NetRoute -AddressFamily IPv4 -PolicyStore ActiveStore -DestinationPrefix '0.0.0.0/1' -InterfaceIndex "
            "12 -ErrorAction SilentlyContinue | Select-Object -First 1 -ExpandProperty DestinationPrefix");
  EXPECT_TRUE(logs_.contains("INFO quorvel_client_lib::tunnel::platform: Wintun interface index found if_index=12"));
  EXPECT_TRUE(logs_.contains("Route to the relay detected gateway=192.168.1.1 if_index=4"));
  EXPECT_TRUE(logs_.contains("Windows split routes added with IF parameter if_index=12"));
  EXPECT_TRUE(logs_.contains("VPN routes configured server_ip=203.0.113.5"));

  runner_->clear_calls();
  EXPECT_TRUE(network_.restore_routes(kServer));
  EXPECT_EQ(runner_->calls(), (std::vector<Argv>{
                                  cmd("route delete 128.0.0.0 mask 128.0.0.0 10.66.0.2 IF 12"),
                                  cmd("route delete 0.0.0.0 mask 128.0.0.0 10.66.0.2 IF 12"),
                                  cmd("route delete 203.0.113.5 mask 255.255.255.255 192.168.1.1 IF 4"),
                              }));
  EXPECT_TRUE(logs_.contains("VPN routes removed server_ip=203.0.113.5"));

  runner_->clear_calls();
  // restore_routes swapped the list out on the first call, so a second call has nothing to delete.
  EXPECT_TRUE(network_.restore_routes(kServer));  // nothing left of ours
  EXPECT_TRUE(runner_->calls().empty());
}

TEST_F(WindowsNetworkConfigTest, FallsBackToTheWintunQueryWhenTheAddressIsNotBoundYet) {
  // Empty address lookup output parses to no index, and the driver query's "7\r\n" gives 7, so the
  // halves go out on IF 7.
  script_lookups("", "7\r\n", "4 192.168.1.1 192.168.1.20");
  routes_go_in("7");
  ASSERT_TRUE(network_.configure_routes(kServer, kAssigned));
  const auto calls = runner_->calls();
  EXPECT_EQ(calls[2], ps(kIndexByDriver));
  // The last call is the read-back after this add.
  EXPECT_EQ(calls[calls.size() - 2], cmd("route add 128.0.0.0 mask 128.0.0.0 10.66.0.2 metric 5 IF 7"));
  EXPECT_TRUE(logs_.contains("WARN quorvel_client_lib::tunnel::platform: Could not determine TUN interface index, trying alternative"));
}

TEST_F(WindowsNetworkConfigTest, NoIndexOrNoUsableRouteToTheRelayFailsAndAddsNoRouteAtAll) {
  const struct {
    const char* what;
    const char* index;
    const char* fallback;
    const char* best_route;
    const char* log;
  } cases[] = {
      {"two Wintun adapters", "", "7\r\n9\r\n", "4 192.168.1.1 192.168.1.20",
       "ERROR quorvel_client_lib::tunnel::platform: Cannot find Wintun interface index, VPN routing will not work"},
      {"no route to the relay", "12", "", "\r\n", "No route to the relay can be pinned"},
      {"gateway 0.0.0.0 without an address", "12", "", "4 0.0.0.0", "No route to the relay can be pinned"},
      {"gateway not an address", "12", "", "4 192.168.1.1&route 192.168.1.20", "No route to the relay can be pinned"},
      {"IPv6 next hop", "12", "", "4 fe80::1 192.168.1.20", "No route to the relay can be pinned"},
      {"route into the tunnel", "12", "", "12 10.66.0.1 10.66.0.2", "leads into the tunnel itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh runner and config per case, so neither calls nor recorded deletions carry over.
    runner_ = std::make_shared<FakeCommandRunner>();
    WindowsNetworkConfig network(runner_, "Quorvel");
    script_lookups(c.index, c.fallback, c.best_route);
    EXPECT_FALSE(network.configure_routes(kServer, kAssigned));
    EXPECT_TRUE(logs_.contains(c.log));
    // No recorded call starts with "route ", so not even the host route was tried.
    for (const Argv& call : runner_->calls()) EXPECT_NE(call.back().rfind("route ", 0), 0u) << call.back();
    runner_->clear_calls();
    // Nothing was recorded, so restore runs no command and still succeeds.
    EXPECT_TRUE(network.restore_routes(kServer));
    EXPECT_TRUE(runner_->calls().empty());
  }
}

TEST_F(WindowsNetworkConfigTest, AnOnLinkRouteIsPinnedThroughTheInterfacesOwnAddress) {
  script_lookups("12", "", "17 0.0.0.0 10.64.12.7");
  routes_go_in("12", "17");
  ASSERT_TRUE(network_.configure_routes(kServer, kAssigned));
  // calls[4] comes after the search, the address lookup, the best route and the host read-back.
  EXPECT_EQ(runner_->calls()[4], cmd("route add 203.0.113.5 mask 255.255.255.255 10.64.12.7 IF 17"));
  for (const Argv& call : runner_->calls()) EXPECT_EQ(call.back().find(" 0.0.0.0 IF"), std::string::npos);
}

TEST_F(WindowsNetworkConfigTest, ASplitRouteRefusedFailsAndWhatWasAddedStillComesOff) {
  script_lookups("12", "", "4 192.168.1.1 192.168.1.20");
  runner_->reply(cmd("route add 128.0.0.0 mask 128.0.0.0 10.66.0.2 metric 5 IF 12"), {.stdout_text = kRouteNotFound});
  table("203.0.113.5/32", "4", {false, true});
  table("0.0.0.0/1", "12", {false, true});
  ASSERT_FALSE(network_.configure_routes(kServer, kAssigned));
  runner_->clear_calls();
  EXPECT_TRUE(network_.restore_routes(kServer));
  EXPECT_EQ(runner_->calls(), (std::vector<Argv>{
                                  cmd("route delete 0.0.0.0 mask 128.0.0.0 10.66.0.2 IF 12"),
                                  cmd("route delete 203.0.113.5 mask 255.255.255.255 192.168.1.1 IF 4"),
                              }));
}

// undo acts only on routes of the two recorded shapes, or on DNS and adapter changes naming this
// config's adapter.
TEST_F(WindowsNetworkConfigTest, UndoRunsOnlyChangesOfTheShapesItMakes) {
  using K = NetworkChange::Kind;
  const struct {
    NetworkChange change;
    std::vector<Argv> calls;
  } cases[] = {
      {{K::Route, {"203.0.113.5", "mask", "255.255.255.255", "192.168.1.1", "IF", "4"}},
       {cmd("route delete 203.0.113.5 mask 255.255.255.255 192.168.1.1 IF 4")}},
      {{K::Route, {"128.0.0.0", "mask", "128.0.0.0", "10.66.0.2", "IF", "12"}},
       {cmd("route delete 128.0.0.0 mask 128.0.0.0 10.66.0.2 IF 12")}},
      {{K::Dns, {"Quorvel"}}, {cmd("netsh interface ip set dns name=\"Quorvel\" dhcp")}},
      {{K::Adapter, {"Quorvel"}},
       {{"powershell", "-NoProfile", "-Command",
         "Get-NetAdapter -Name 'Quorvel' -ErrorAction SilentlyContinue | Remove-NetAdapter -Confirm:$false "
         "-ErrorAction SilentlyContinue"}}},
      {{K::Route, {"0.0.0.0", "mask", "0.0.0.0", "192.168.1.1", "IF", "4"}}, {}},
      {{K::Route, {"203.0.113.5", "mask", "255.255.255.255", "0.0.0.0", "IF", "4"}}, {}},
      {{K::Route, {"203.0.113.5", "mask", "255.255.255.255", "192.168.1.1", "IF", "4 & calc"}}, {}},
      {{K::Route, {"203.0.113.5&calc", "mask", "255.255.255.255", "192.168.1.1", "IF", "4"}}, {}},
      {{K::Dns, {"Ethernet"}}, {}},
      {{K::Adapter, {"Wi-Fi"}}, {}},
  };
  for (const auto& c : cases) {
    runner_->clear_calls();
    EXPECT_TRUE(network_.undo(c.change));
    EXPECT_EQ(runner_->calls(), c.calls);
  }
}

TEST_F(WindowsNetworkConfigTest, HostRouteFailureKeepsSplitRoutesOutButAnExistingOneIsUsed) {
  script_lookups("12", "", "4 192.168.1.1 192.168.1.20");
  // Exit status 0, yet the table never shows the route, so place() fails with "not in the route
  // table: " plus this text and removes the journal record.
  runner_->reply(cmd(kHostRouteAdd), {.exit_code = 0, .stdout_text = kRouteNotFound});
  const Status refused = network_.configure_routes(kServer, kAssigned);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("Element not found"), std::string::npos);
  // The last call is the read-back after the add; no split route was tried.
  EXPECT_EQ(runner_->calls().back(), query("203.0.113.5/32", "4"));
  for (const Argv& call : runner_->calls()) EXPECT_EQ(call.back().find("128.0.0.0 mask"), std::string::npos);

  // The same host route already there (left by someone else): the split
  // routes go in, and disconnect leaves that host route alone.
  runner_ = std::make_shared<FakeCommandRunner>();
  WindowsNetworkConfig network(runner_, "Quorvel");
  script_lookups("12", "", "4 192.168.1.1 192.168.1.20");
  // Already present: place() skips the add, and since existing_is_ours is false it records no
  // deletion.
  table("203.0.113.5/32", "4", {true});
  table("0.0.0.0/1", "12", {false, true});
  table("128.0.0.0/1", "12", {false, true});
  ASSERT_TRUE(network.configure_routes(kServer, kAssigned));
  for (const Argv& call : runner_->calls()) EXPECT_NE(call, cmd(kHostRouteAdd));
  runner_->clear_calls();
  EXPECT_TRUE(network.restore_routes(kServer));
  // Only the two halves come off; the host route found in place stays.
  EXPECT_EQ(runner_->calls(), (std::vector<Argv>{
                                  cmd("route delete 128.0.0.0 mask 128.0.0.0 10.66.0.2 IF 12"),
                                  cmd("route delete 0.0.0.0 mask 128.0.0.0 10.66.0.2 IF 12"),
                              }));
}

// route.exe speaks the system's language and exits 0 on some refusals: on a
// German or French Windows only the route table tells what happened.
TEST_F(WindowsNetworkConfigTest, LocalisedRouteOutputIsJudgedByExitStatusAndTheTable) {
  const std::string kGermanOk = " OK!\r\n";
  const std::string kGermanExists = "Fehler beim Hinzuf\xC3\xBCgen der Route: Das Objekt ist bereits vorhanden.\r\n";
  const std::string kGermanNotFound = "Fehler beim Hinzuf\xC3\xBCgen der Route: Element nicht gefunden.\r\n";
  const std::string kFrenchRefused =
      "\xC3\x89" "chec de l'ajout de l'itin\xC3\xA9raire : El\xC3\xA9ment introuvable.\r\n";
  const std::string kFrenchExists =
      "\xC3\x89" "chec de l'ajout de l'itin\xC3\xA9raire : L'objet existe d\xC3\xA9j\xC3\xA0.\r\n";
  // The high half's add is the one scripted per case; the low half always goes in through the
  // table script below.
  const std::string kSplitHigh = "route add 128.0.0.0 mask 128.0.0.0 10.66.0.2 metric 5 IF 12";
  const struct {
    const char* what;
    CommandOutput host;
    CommandOutput split_high;
    std::vector<bool> host_table;
    std::vector<bool> split_high_table;
    bool connects;
    std::vector<Argv> deletions;
  } cases[] = {
      {"German, a split route refused with exit status 0", {.stdout_text = kGermanOk},
       {.stdout_text = kGermanNotFound}, {false, true}, {false}, false,
       {cmd("route delete 0.0.0.0 mask 128.0.0.0 10.66.0.2 IF 12"),
        cmd("route delete 203.0.113.5 mask 255.255.255.255 192.168.1.1 IF 4")}},
      {"French, a split route refused with exit status 0", {.stdout_text = kGermanOk},
       {.stdout_text = kFrenchRefused}, {false, true}, {false}, false,
       {cmd("route delete 0.0.0.0 mask 128.0.0.0 10.66.0.2 IF 12"),
        cmd("route delete 203.0.113.5 mask 255.255.255.255 192.168.1.1 IF 4")}},
      {"French, a split route refused with exit status 1", {.stdout_text = kGermanOk},
       {.exit_code = 1, .stdout_text = kFrenchRefused}, {false, true}, {false}, false,
       {cmd("route delete 0.0.0.0 mask 128.0.0.0 10.66.0.2 IF 12"),
        cmd("route delete 203.0.113.5 mask 255.255.255.255 192.168.1.1 IF 4")}},
      {"German, the host route already there", {.exit_code = 1, .stdout_text = kGermanExists}, {}, {true},
       {false, true}, true,
       {cmd("route delete 128.0.0.0 mask 128.0.0.0 10.66.0.2 IF 12"),
        cmd("route delete 0.0.0.0 mask 128.0.0.0 10.66.0.2 IF 12")}},
      {"French, the host route already there", {.exit_code = 1, .stdout_text = kFrenchExists}, {}, {true},
       {false, true}, true,
       {cmd("route delete 128.0.0.0 mask 128.0.0.0 10.66.0.2 IF 12"),
        cmd("route delete 0.0.0.0 mask 128.0.0.0 10.66.0.2 IF 12")}},
      {"German, the host route refused with exit status 0", {.stdout_text = kGermanNotFound}, {}, {false}, {}, false,
       {}},
      {"French, the host route in the table but exit status 1", {.exit_code = 1, .stdout_text = kFrenchRefused}, {},
       {false, true}, {}, false, {cmd("route delete 203.0.113.5 mask 255.255.255.255 192.168.1.1 IF 4")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runner_ = std::make_shared<FakeCommandRunner>();
    WindowsNetworkConfig network(runner_, "Quorvel");
    script_lookups("12", "", "4 192.168.1.1 192.168.1.20");
    // When a table shows a route before its add, the add never runs and its scripted reply is
    // unused.
    runner_->reply(cmd(kHostRouteAdd), c.host);
    runner_->reply(cmd(kSplitHigh), c.split_high);
    table("203.0.113.5/32", "4", c.host_table);
    table("0.0.0.0/1", "12", {false, true});
    // An empty split_high_table leaves the high half unscripted; those cases fail at the host
    // route and never query it.
    if (!c.split_high_table.empty()) table("128.0.0.0/1", "12", c.split_high_table);
    // Exit 1 with the route present still fails, because place() needs both; a refusal with exit 0
    // fails because the read-back stays false; a host route present beforehand is never added and
    // the tunnel connects.
    EXPECT_EQ(static_cast<bool>(network.configure_routes(kServer, kAssigned)), c.connects);
    runner_->clear_calls();
    EXPECT_TRUE(network.restore_routes(kServer));
    // A host route seen in the table after its add is deleted even when connecting failed; one
    // there beforehand never is.
    EXPECT_EQ(runner_->calls(), c.deletions);
  }
}

// A half already on the tunnel's adapter (left by a run that was killed) is
// taken over rather than refused, and comes off at disconnect.
TEST_F(WindowsNetworkConfigTest, ASplitRouteAlreadyOnTheTunnelIsTakenOver) {
  script_lookups("12", "", "4 192.168.1.1 192.168.1.20");
  table("203.0.113.5/32", "4", {false, true});
  // Already on the tunnel's interface: existing_is_ours is true, so the half is recorded without
  // an add.
  table("0.0.0.0/1", "12", {true});
  table("128.0.0.0/1", "12", {false, true});
  ASSERT_TRUE(network_.configure_routes(kServer, kAssigned));
  for (const Argv& call : runner_->calls()) EXPECT_NE(call, cmd("route add 0.0.0.0 mask 128.0.0.0 10.66.0.2 metric 5 IF 12"));
  runner_->clear_calls();
  EXPECT_TRUE(network_.restore_routes(kServer));
  // Three deletions: the host route, the taken-over half and the newly added half.
  EXPECT_EQ(runner_->calls().size(), 3u);
}

TEST_F(WindowsNetworkConfigTest, QueryThatCannotStartFailsTheOperation) {
  // The PowerShell address lookup cannot start, and configure_routes returns that start error
  // unchanged before any route command.
  runner_->fail_to_start({"powershell"}, "The system cannot find the file specified.");
  const Status status = network_.configure_routes(kServer, kAssigned);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "The system cannot find the file specified.");
}

TEST_F(WindowsNetworkConfigTest, RestoreDnsWarnsOnExitCodeAndStillSucceeds) {
  runner_->reply(cmd("netsh interface ip set dns name=\"Quorvel\" dhcp"),
                 {.exit_code = 1, .stderr_text = "The interface is unknown."});
  // Exit status 1 only warns; the journal record is still removed and the call succeeds.
  ASSERT_TRUE(network_.restore_dns());
  EXPECT_EQ(runner_->calls(), (std::vector<Argv>{cmd("netsh interface ip set dns name=\"Quorvel\" dhcp")}));
  EXPECT_TRUE(logs_.contains("WARN quorvel_client_lib::tunnel::platform: DNS restore failed: The interface is unknown."));
  EXPECT_TRUE(logs_.contains("INFO quorvel_client_lib::tunnel::platform: DNS settings restored"));

  auto denied = std::make_shared<FakeCommandRunner>();
  denied->fail_to_start({"cmd"}, "Access is denied.");
  // When cmd cannot start, restore_dns returns the start error.
  EXPECT_FALSE(WindowsNetworkConfig(denied, "Quorvel").restore_dns());
}

}  // namespace
}  // namespace quorvel::platform
