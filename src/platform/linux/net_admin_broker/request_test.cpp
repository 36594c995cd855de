/*
 * Unit tests for the net-admin broker's request parser and the helpers beside it. `parse` turns a
 * request's words into a variant (RunTool, OpenTun, or others) or fills `why` with a refusal
 * reason. The tests cover four kinds of helper: those that rewrite a tool's words for the adapter,
 * those that read `ip` output, those that judge an adapter address, and those that name a user's
 * QUIC table. They call only free functions and use no shared state, so they run in any order.
 */
#include "platform/linux/net_admin_broker/request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/linux/firewall_rule_linux.h"
#include "platform/tunnel_socket_mark.h"

namespace quorvel::platform::net_admin_request {
namespace {

using Words = std::vector<std::string>;

// Puts the "run" verb in front of a tool's words, the form `parse` expects for a tool request.
// `argv` is taken by value, so the caller's list is left as it was.
Words run(Words argv) {
  argv.insert(argv.begin(), "run");
  return argv;
}

// Every command line the program's Linux back end sends is accepted as it is.
TEST(NetAdminRequest, TheProgramsOwnCommandsPassUnchanged) {
  // The block script comes from the firewall back end itself, so this test keeps the parser in
  // step with whatever that back end sends.
  const std::string script = *nft_block_script("Quorvel-BlockQUIC", 443, kTunnelSocketMark, ::getuid());
  const std::vector<Words> accepted = {
      {"ip", "-o", "link", "show", "dev", "Quorvel"},
      {"ip", "-d", "-o", "link", "show", "dev", "Quorvel"},
      {"ip", "link", "delete", "dev", "Quorvel"},
      {"ip", "-4", "route", "get", "203.0.113.5"},
      {"ip", "-4", "route", "add", "203.0.113.5/32", "via", "192.0.2.1", "dev", "eth0", "proto", "81"},
      {"ip", "-4", "route", "add", "203.0.113.5/32", "dev", "ppp0", "proto", "81"},
      {"ip", "-4", "route", "del", "203.0.113.5/32", "via", "192.0.2.1", "dev", "eth0", "proto", "81"},
      {"ip", "-4", "route", "add", "0.0.0.0/1", "dev", "Quorvel", "metric", "5", "proto", "81"},
      {"ip", "-4", "route", "del", "128.0.0.0/1", "dev", "Quorvel", "metric", "5", "proto", "81"},
      {"resolvectl", "dns", "Quorvel", "10.64.0.1", "2001:db8::1"},
      {"resolvectl", "domain", "Quorvel", "~."},
      {"resolvectl", "revert", "Quorvel"},
      {"nft", script},
      {"nft", "delete", "table", "inet", "Quorvel-BlockQUIC-" + std::to_string(::getuid())},
      {"nft", "list", "table", "inet", "Quorvel-BlockQUIC-" + std::to_string(::getuid())},
  };
  // For each command, parsing must give a RunTool whose argv equals the input word for word. A
  // complete command, including the proto 81 route lines, is never rewritten.
  for (const auto& argv : accepted) {
    std::string why;
    auto request = parse(run(argv), why);
    ASSERT_TRUE(request) << argv[1] << ": " << why;
    const auto* tool = std::get_if<RunTool>(&*request);
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->argv, argv);
  }
}

// What acts on the adapter reaches the one the broker made by its index:
// the split routes as netlink requests carrying it, resolvectl with the
// bare index (a number it reads as an index before any name); reading the
// link, and a host route on another interface, stay as they are.
TEST(NetAdminRequest, WhatActsOnTheAdapterNamesItByItsIndex) {
  const std::vector<std::pair<Words, std::optional<SplitRoute>>> routes = {
      {{"ip", "-4", "route", "add", "0.0.0.0/1", "dev", "Quorvel", "metric", "5", "proto", "81"},
       SplitRoute{true, 0, 1}},
      {{"ip", "-4", "route", "del", "128.0.0.0/1", "dev", "Quorvel", "metric", "5", "proto", "81"},
       SplitRoute{false, 0x80000000u, 1}},
      {{"ip", "link", "delete", "dev", "Quorvel"}, std::nullopt},
      {{"ip", "-4", "route", "add", "203.0.113.5/32", "dev", "eth0", "proto", "81"}, std::nullopt},
  };
  for (const auto& [argv, split] : routes) EXPECT_EQ(split_route_of(argv), split) << argv[3] << " " << argv[4];
  // Only the interface word (the third word) changes, to the decimal index. The verb and the
  // addresses or domain after it stay as they are.
  const std::vector<std::pair<Words, Words>> dns = {
      {{"resolvectl", "dns", "Quorvel", "10.64.0.1"}, {"resolvectl", "dns", "12", "10.64.0.1"}},
      {{"resolvectl", "domain", "Quorvel", "~."}, {"resolvectl", "domain", "12", "~."}},
      {{"resolvectl", "revert", "Quorvel"}, {"resolvectl", "revert", "12"}},
  };
  for (const auto& [argv, on_index] : dns) EXPECT_EQ(resolvectl_on_index(argv, 12), on_index);
  // These act on the adapter: deleting the link, a split route through it, and resolvectl on it.
  for (const Words& argv : {Words{"ip", "link", "delete", "dev", "Quorvel"},
                            Words{"ip", "-4", "route", "add", "0.0.0.0/1", "dev", "Quorvel", "metric", "5", "proto", "81"},
                            Words{"resolvectl", "revert", "Quorvel"}}) {
    EXPECT_TRUE(acts_on_adapter(argv)) << argv[1];
  }
  // These do not: reading the link, in either flag order, a host route on another device, and an
  // nft table operation.
  for (const Words& argv : {Words{"ip", "-o", "link", "show", "dev", "Quorvel"},
                            Words{"ip", "-d", "-o", "link", "show", "dev", "Quorvel"},
                            Words{"ip", "-4", "route", "add", "203.0.113.5/32", "dev", "eth0", "proto", "81"},
                            Words{"nft", "delete", "table", "inet", "Quorvel-BlockQUIC-1000"}}) {
    EXPECT_FALSE(acts_on_adapter(argv)) << argv[1];
  }
}

// A route without the program's protocol number (as an earlier version
// sent it) is run with it: the kernel then deletes only a route of the
// program, never another host route of the same shape.
TEST(NetAdminRequest, EveryRouteChangeCarriesTheProgramsProtocolNumber) {
  // A route line without "proto" gets "proto 81" appended at the end. The rest of the line,
  // including "via" and "metric", keeps its order.
  const std::vector<std::pair<Words, Words>> rebuilt = {
      {{"ip", "-4", "route", "del", "203.0.113.9/32", "dev", "eth0"},
       {"ip", "-4", "route", "del", "203.0.113.9/32", "dev", "eth0", "proto", "81"}},
      {{"ip", "-4", "route", "del", "198.51.100.7/32", "via", "192.0.2.1", "dev", "eth0"},
       {"ip", "-4", "route", "del", "198.51.100.7/32", "via", "192.0.2.1", "dev", "eth0", "proto", "81"}},
      {{"ip", "-4", "route", "add", "203.0.113.5/32", "dev", "ppp0"},
       {"ip", "-4", "route", "add", "203.0.113.5/32", "dev", "ppp0", "proto", "81"}},
      {{"ip", "-4", "route", "del", "0.0.0.0/1", "dev", "Quorvel", "metric", "5"},
       {"ip", "-4", "route", "del", "0.0.0.0/1", "dev", "Quorvel", "metric", "5", "proto", "81"}},
  };
  // `std::get` throws if the parse gives anything other than a RunTool, so that case also fails
  // the test.
  for (const auto& [sent, runs] : rebuilt) {
    std::string why;
    auto request = parse(run(sent), why);
    ASSERT_TRUE(request) << why;
    EXPECT_EQ(std::get<RunTool>(*request).argv, runs);
  }
}

// `pinned` records host, gateway and device only for an added /32 host route. A split route
// through the adapter carries none.
TEST(NetAdminRequest, OnlyAHostRouteThatIsAddedIsCheckedAgainstTheSystemsRoute) {
  std::string why;
  auto add = parse(run({"ip", "-4", "route", "add", "203.0.113.5/32", "via", "192.0.2.1", "dev", "eth0"}), why);
  ASSERT_TRUE(add);
  EXPECT_EQ(std::get<RunTool>(*add).pinned, (PinnedRoute{"203.0.113.5", "192.0.2.1", "eth0"}));
  auto split = parse(run({"ip", "-4", "route", "add", "0.0.0.0/1", "dev", "Quorvel", "metric", "5"}), why);
  ASSERT_TRUE(split);
  EXPECT_FALSE(std::get<RunTool>(*split).pinned);
}

// Each reason is checked as a substring of `why`, so a case names only a telling fragment of the
// full message.
TEST(NetAdminRequest, EverythingOutsideTheSetIsRefusedWithItsReason) {
  struct Case {
    Words words;
    std::string reason;
  };
  // Case notes: tools are refused when given by path, and devices are refused when they start with
  // '-'. A zero-padded octet ("05") makes a route not a host route. Any proto other than 81, even
  // a name like "boot", is refused. For "tun", the five words must be an allowed address, a /32
  // netmask, a plausible MTU and a flag. The "tun", "mark", "guard" and "exec" cases go without
  // "run", because they are top-level verbs.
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
      {run({"nft", "delete", "table", "inet", "filter"}), "not a table of this user's Quorvel"},
      {run({"nft", "flush", "ruleset"}), "does not use"},
      {run({"nft", "-f", "/tmp/rules"}), "does not use"},
      {run({"nft", "add table inet filter; flush ruleset"}), "script the program does not use"},
      {run({"nft", *nft_block_script("Quorvel-BlockQUIC", 443, kTunnelSocketMark, ::getuid()) + "; flush ruleset"}),
       "script the program does not use"},
      {run({"nft", *nft_block_script("Quorvel-BlockQUIC", 53, kTunnelSocketMark, ::getuid())}),
       "script the program does not use"},
      {run({"nft", *nft_block_script("Quorvel-BlockNTP", 443, kTunnelSocketMark, ::getuid())}),
       "script the program does not use"},
      {run({"nft", *nft_block_script("Quorvel-BlockQUIC", 443, kTunnelSocketMark, ::getuid()) + "; " +
                       *nft_block_script("Quorvel-Other", 443, kTunnelSocketMark, ::getuid())}),
       "script the program does not use"},
      {run({"ip", "-4", "route", "del", "203.0.113.9/32", "dev", "eth0", "proto", "3"}), "protocol number 81"},
      {run({"ip", "-4", "route", "del", "0.0.0.0/1", "dev", "Quorvel", "metric", "5", "proto", "boot"}),
       "protocol number 81"},
      {{"tun", "0.1.2.3", "255.255.255.255", "1420", "1"}, "not an address for the adapter"},
      {{"tun", "127.0.0.2", "255.255.255.255", "1420", "1"}, "not an address for the adapter"},
      {{"tun", "169.254.7.1", "255.255.255.255", "1420", "1"}, "not an address for the adapter"},
      {{"tun", "224.0.0.251", "255.255.255.255", "1420", "1"}, "not an address for the adapter"},
      {{"tun", "240.0.0.1", "255.255.255.255", "1420", "1"}, "not an address for the adapter"},
      {{"tun", "255.255.255.255", "255.255.255.255", "1420", "1"}, "not an address for the adapter"},
      {run({"resolvectl", "dns", "eth0", "1.1.1.1"}), "only for the adapter"},
      {run({"resolvectl", "dns", "Quorvel", "dns.example"}), "not an IP address"},
      {run({"resolvectl", "domain", "Quorvel", "example.com"}), "does not use"},
      {{"tun", "10.64.0.2", "0.0.0.0", "1420", "1"}, "netmask is 255.255.255.255"},
      {{"tun", "10.64.0.2", "255.255.255.0", "1420", "1"}, "netmask is 255.255.255.255"},
      {{"tun", "10.64.0.2", "255.255.255.255", "100", "1"}, "not an MTU"},
      {{"tun", "10.64.0.2", "255.255.255.255", "1420"}, "tun needs"},
      {{"mark", "eth0"}, "mark takes only the socket"},
      {{"guard", "filter"}, "not a table of this user's Quorvel"},
      {{"guard"}, "one to four"},
      {{"exec", "/bin/sh"}, "not a request the broker serves"},
      {{}, "an empty request"},
  };
  for (const auto& c : cases) {
    std::string why;
    // The failure message prints the second word only when there is one, so the empty request
    // never reads past its end.
    EXPECT_FALSE(parse(c.words, why)) << (c.words.size() > 1 ? c.words[1] : "");
    EXPECT_NE(why.find(c.reason), std::string::npos) << "reason: " << why << ", expected: " << c.reason;
  }
}

TEST(NetAdminRequest, TheAdapterRequestCarriesItsCheckedFields) {
  std::string why;
  auto tun = parse({"tun", "10.64.0.2", "255.255.255.255", "1420", "1"}, why);
  ASSERT_TRUE(tun) << why;
  // The fields are checked as parsed: the address and netmask as four bytes, the MTU as a number,
  // and the final "1" as true.
  EXPECT_EQ(std::get<OpenTun>(*tun), (OpenTun{{10, 64, 0, 2}, {255, 255, 255, 255}, 1420, true}));
}

// The system's own view decides whether an address is free for the
// adapter: `ip -4 -o addr show` and `ip -4 route get fibmatch <address>`.
TEST(NetAdminRequest, TheAdaptersAddressIsNoOneElses) {
  // The lines have the `ip -o` form: the continuation of each entry is inlined after a backslash.
  // They list loopback, an eth0 /24 and a ppp0 point-to-point peer.
  const std::string addresses =
      "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever preferred_lft forever\n"
      "2: eth0    inet 10.199.0.1/24 brd 10.199.0.255 scope global eth0\\       valid_lft forever\n"
      "3: ppp0    inet 100.64.3.2 peer 100.64.0.1/32 scope global ppp0\\       valid_lft forever\n";
  struct Case {
    std::array<std::uint8_t, 4> address;
    int exit;
    std::string fibmatch;
    // `exit` is the status of the fibmatch lookup, and `fibmatch` is its combined output.
    std::string reason;  // empty: accepted
  };
  // Accepted: the address matching only the default route or the adapter's own split route, or no
  // route at all (exit 2, unreachable). Refused: an address inside eth0's /24, the machine's own
  // address, ppp0's peer, or one under a gateway route. Also refused: an address the kernel
  // classes as broadcast or unreachable, or a failed lookup for any other reason ("Permission
  // denied").
  const std::vector<Case> cases = {
      {{10, 64, 0, 2}, 0, "default via 10.199.0.254 dev eth0 proto dhcp metric 100 \n", ""},
      {{10, 64, 0, 2}, 0, "0.0.0.0/1 dev Quorvel proto 81 scope link metric 5 \n", ""},
      {{10, 64, 0, 2}, 2, "RTNETLINK answers: Network is unreachable\n", ""},
      {{10, 199, 0, 5}, 0, "10.199.0.0/24 dev eth0 proto kernel scope link src 10.199.0.1 \n", "on a network of this machine"},
      {{10, 199, 0, 1}, 0, "local 10.199.0.1 dev eth0 table local proto kernel scope host src 10.199.0.1 \n",
       "on a network of this machine"},
      {{100, 64, 0, 1}, 0, "100.64.0.1 dev ppp0 proto kernel scope link src 100.64.3.2 \n",
       "on a network of this machine"},
      {{10, 8, 0, 9}, 0, "10.0.0.0/8 via 10.199.0.254 dev eth0 \n", "routed by this machine already"},
      {{10, 8, 0, 9}, 0, "10.8.0.9 via 10.199.0.254 dev eth0 \n", "routed by this machine already"},
      {{10, 8, 0, 9}, 0, "broadcast 10.8.0.9 dev eth1 table local proto kernel scope link\n",
       "the system treats as broadcast"},
      {{10, 8, 0, 9}, 0, "unreachable 10.8.0.0/16 proto boot\n", "the system treats as unreachable"},
      {{10, 8, 0, 9}, 2, "RTNETLINK answers: Permission denied\n", "cannot be read"},
  };
  for (const auto& c : cases) {
    const auto refused = adapter_address_refusal(c.address, addresses, c.exit, c.fibmatch);
    if (c.reason.empty()) {
      // The message dereferences `refused`, but it is only built when the expectation fails, and
      // then `refused` holds a value.
      EXPECT_FALSE(refused) << c.fibmatch << ": " << *refused;
    } else {
      ASSERT_TRUE(refused) << c.fibmatch;
      EXPECT_NE(refused->find(c.reason), std::string::npos) << *refused;
    }
  }
}

TEST(NetAdminRequest, TheQuicScriptIsTheFirewallBackEndsOwn) {
  // The argument order differs: `quic_block_script` takes the user id first and the port second,
  // and supplies the table prefix and tunnel mark itself.
  EXPECT_EQ(quic_block_script(1000, 443), *nft_block_script("Quorvel-BlockQUIC", 443, kTunnelSocketMark, 1000));
}

// A broker serves its own user's QUIC table alone: another user's, the
// shared name of an earlier version, and a script of another user's shape
// are refused; its guardian takes only its own table.
TEST(NetAdminRequest, OnlyTheUsersOwnQuicTableIsMadeListedDeletedOrGuarded) {
  // `parse`'s third argument is the serving user's id. With 1000, only the table suffixed "-1000"
  // may be made, listed, deleted or guarded.
  const unsigned me = 1000;
  const std::string mine = "Quorvel-BlockQUIC-1000";
  const struct {
    Words words;
    bool accepted;
  } cases[] = {
      {run({"nft", quic_block_script(me, 443)}), true},
      {run({"nft", "delete", "table", "inet", mine}), true},
      {run({"nft", "list", "table", "inet", mine}), true},
      {{"guard", mine}, true},
      {run({"nft", quic_block_script(1001, 443)}), false},
      {run({"nft", *nft_block_script("Quorvel-BlockQUIC", 443, kTunnelSocketMark, 1001)}), false},
      {run({"nft", "delete", "table", "inet", "Quorvel-BlockQUIC-1001"}), false},
      {run({"nft", "delete", "table", "inet", "Quorvel-BlockQUIC"}), false},
      {run({"nft", "list", "table", "inet", "Quorvel-BlockQUIC-10000"}), false},
      {run({"nft", "delete", "table", "inet", "Quorvel-Other"}), false},
      {{"guard", "Quorvel-BlockQUIC-1001"}, false},
      {{"guard", mine, "Quorvel-BlockQUIC"}, false},
  };
  for (const auto& c : cases) {
    std::string why;
    // Scripts are long, so the failure message shows only the first 60 characters of the last
    // word.
    EXPECT_EQ(parse(c.words, why, me).has_value(), c.accepted) << c.words.back().substr(0, 60) << ": " << why;
  }
  // `quic_table_user` reads the suffix as a decimal id. "-0" gives 0, but "-01", "-1x" and a
  // missing suffix give nothing.
  EXPECT_EQ(quic_table_user(mine), 1000u);
  EXPECT_EQ(quic_table_user("Quorvel-BlockQUIC-0"), 0u);
  EXPECT_FALSE(quic_table_user("Quorvel-BlockQUIC"));
  EXPECT_FALSE(quic_table_user("Quorvel-BlockQUIC-01"));
  EXPECT_FALSE(quic_table_user("Quorvel-BlockQUIC-1x"));
}

// `parse_route_get` keeps destination, gateway and device, and ignores src, uid and the "cache"
// line. With no "via" the gateway is empty, and a typed route such as "local" gives nothing.
TEST(NetAdminRequest, TheSystemsRouteIsReadFromIpRouteGet) {
  EXPECT_EQ(parse_route_get("203.0.113.5 via 192.0.2.1 dev eth0 src 192.0.2.2 uid 1000 \n    cache \n"),
            (PinnedRoute{"203.0.113.5", "192.0.2.1", "eth0"}));
  EXPECT_EQ(parse_route_get("203.0.113.5 dev ppp0 src 10.0.0.2\n"), (PinnedRoute{"203.0.113.5", "", "ppp0"}));
  EXPECT_FALSE(parse_route_get("local 127.0.0.1 dev lo src 127.0.0.1\n"));
}

}  // namespace
}  // namespace quorvel::platform::net_admin_request
