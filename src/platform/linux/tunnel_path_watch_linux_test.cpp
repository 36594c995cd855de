#include "platform/linux/tunnel_path_watch_linux.h"

#include <gtest/gtest.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>

namespace quorvel::platform::linux_netlink {
namespace {

using boost::asio::ip::make_address_v4;

// rtnetlink messages laid out as the kernel writes them.
class Datagram {
 public:
  template <typename Header>
  Datagram& message(std::uint16_t type, const Header& header, std::vector<std::vector<std::uint8_t>> attributes = {},
                    std::uint16_t flags = 0) {
    std::vector<std::uint8_t> body(NLMSG_ALIGN(sizeof(Header)), 0);
    std::memcpy(body.data(), &header, sizeof(Header));
    for (const auto& attribute : attributes) body.insert(body.end(), attribute.begin(), attribute.end());
    nlmsghdr nl{};
    nl.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size());
    nl.nlmsg_type = type;
    nl.nlmsg_flags = flags;
    const std::size_t at = bytes_.size();
    bytes_.resize(at + NLMSG_ALIGN(nl.nlmsg_len), 0);
    std::memcpy(bytes_.data() + at, &nl, sizeof(nl));
    std::memcpy(bytes_.data() + at + NLMSG_HDRLEN, body.data(), body.size());
    return *this;
  }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::vector<std::uint8_t>& raw() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

std::vector<std::uint8_t> attribute(std::uint16_t type, const void* value, std::size_t size) {
  std::vector<std::uint8_t> out(RTA_SPACE(size), 0);
  rtattr header{};
  header.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  header.rta_type = type;
  std::memcpy(out.data(), &header, sizeof(header));
  std::memcpy(out.data() + RTA_LENGTH(0), value, size);
  return out;
}
std::vector<std::uint8_t> ipv4(std::uint16_t type, const char* text) {
  const auto bytes = make_address_v4(text).to_bytes();
  return attribute(type, bytes.data(), bytes.size());
}
std::vector<std::uint8_t> u32(std::uint16_t type, std::uint32_t value) {
  return attribute(type, &value, sizeof(value));
}

ifinfomsg link(int index, unsigned flags) {
  ifinfomsg m{};
  m.ifi_family = AF_UNSPEC;
  m.ifi_index = index;
  m.ifi_flags = flags;
  return m;
}
ifaddrmsg address(unsigned char family, std::uint32_t index) {
  ifaddrmsg m{};
  m.ifa_family = family;
  m.ifa_prefixlen = 32;
  m.ifa_index = index;
  return m;
}
rtmsg route(unsigned char family, unsigned char prefix, unsigned char table, unsigned char type = RTN_UNICAST) {
  rtmsg m{};
  m.rtm_family = family;
  m.rtm_dst_len = prefix;
  m.rtm_table = table;
  m.rtm_type = type;
  return m;
}

std::vector<PathEvent> events_of(const Datagram& datagram) {
  std::vector<PathEvent> out;
  for (const auto& read : parse_messages(datagram.bytes())) out.push_back(read.event);
  return out;
}

// What `ip link del Quorvel` sends, in the kernel's order: the link goes
// down, loses its addresses, then goes.
TEST(ParseNetlinkMessages, AnAdapterDeletionReadsAsDownAddressAndRemoval) {
  Datagram d;
  d.message(RTM_NEWLINK, link(7, IFF_POINTOPOINT | IFF_NOARP));
  d.message(RTM_DELADDR, address(AF_INET, 7), {ipv4(IFA_ADDRESS, "10.99.0.2"), ipv4(IFA_LOCAL, "10.99.0.2")});
  d.message(RTM_DELLINK, link(7, IFF_POINTOPOINT));
  const auto read = parse_messages(d.bytes());
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].event, PathEvent::link_state(7, false));
  EXPECT_EQ(read[1].event, PathEvent::address_removed(7, make_address_v4("10.99.0.2")));
  EXPECT_EQ(read[2].event, PathEvent::link_removed(7));
  EXPECT_EQ(read[0].detail, "RTM_NEWLINK index 7 flags 0x90");
  EXPECT_EQ(read[2].detail, "RTM_DELLINK index 7");
}

// Routes of the main table are read as routes; every other IPv4 route (of
// a policy rule's table, or one that is not unicast) and every IPv4 rule is
// a RoutingChanged: it may send the relay's datagrams elsewhere.
TEST(ParseNetlinkMessages, MainTableRoutesAndWhateverElseCanMoveTheRelay) {
  Datagram d;
  d.message(RTM_DELROUTE, route(AF_INET, 1, RT_TABLE_MAIN),
            {u32(RTA_TABLE, RT_TABLE_MAIN), ipv4(RTA_DST, "0.0.0.0"), u32(RTA_OIF, 7)});
  // The relay's host route, with a gateway.
  d.message(RTM_DELROUTE, route(AF_INET, 32, RT_TABLE_MAIN),
            {ipv4(RTA_DST, "198.51.100.2"), ipv4(RTA_GATEWAY, "192.0.2.1"), u32(RTA_OIF, 2)});
  // A default route (no RTA_DST) of the main table.
  d.message(RTM_DELROUTE, route(AF_INET, 0, RT_TABLE_MAIN), {u32(RTA_OIF, 2)});
  // An added route: no loss, but a reason to look the routes up again.
  d.message(RTM_NEWROUTE, route(AF_INET, 1, RT_TABLE_MAIN), {ipv4(RTA_DST, "128.0.0.0"), u32(RTA_OIF, 7)});
  // `ip route replace 0.0.0.0/1 via 192.0.2.1 dev <uplink> metric 5`: ours
  // replaced in place, told only as the route it is now.
  d.message(RTM_NEWROUTE, route(AF_INET, 1, RT_TABLE_MAIN),
            {ipv4(RTA_DST, "0.0.0.0"), ipv4(RTA_GATEWAY, "192.0.2.1"), u32(RTA_OIF, 2), u32(RTA_PRIORITY, 5)},
            NLM_F_REPLACE);
  const std::size_t main_routes = 5;
  // A default of table 100, a table above 255 named by RTA_TABLE alone, the
  // local table, a blackhole route in main.
  d.message(RTM_NEWROUTE, route(AF_INET, 0, 100), {u32(RTA_TABLE, 100), u32(RTA_OIF, 9)});
  d.message(RTM_DELROUTE, route(AF_INET, 1, RT_TABLE_COMPAT), {u32(RTA_TABLE, 1000), ipv4(RTA_DST, "0.0.0.0")});
  d.message(RTM_DELROUTE, route(AF_INET, 32, RT_TABLE_LOCAL, RTN_LOCAL), {ipv4(RTA_DST, "10.99.0.2"), u32(RTA_OIF, 7)});
  d.message(RTM_NEWROUTE, route(AF_INET, 32, RT_TABLE_MAIN, RTN_BLACKHOLE), {ipv4(RTA_DST, "198.51.100.2")});
  // `ip rule add to 198.51.100.2 lookup 100`, and its deletion.
  fib_rule_hdr rule{};
  rule.family = AF_INET;
  rule.dst_len = 32;
  rule.table = 100;
  rule.action = FR_ACT_TO_TBL;
  d.message(RTM_NEWRULE, rule, {ipv4(FRA_DST, "198.51.100.2"), u32(FRA_TABLE, 100), u32(FRA_PRIORITY, 32765)});
  d.message(RTM_DELRULE, rule, {u32(FRA_TABLE, 100)});
  // Left out: IPv6 routes and rules.
  d.message(RTM_DELROUTE, route(AF_INET6, 64, RT_TABLE_MAIN), {u32(RTA_OIF, 7)});
  fib_rule_hdr rule6 = rule;
  rule6.family = AF_INET6;
  d.message(RTM_NEWRULE, rule6, {u32(FRA_TABLE, 100)});

  const auto read = parse_messages(d.bytes());
  std::vector<PathEvent> events;
  for (const auto& r : read) events.push_back(r.event);
  std::vector<PathEvent> expected{
      PathEvent::route_removed(7, make_address_v4("0.0.0.0"), 1),
      PathEvent::route_removed(2, make_address_v4("198.51.100.2"), 32, make_address_v4("192.0.2.1")),
      PathEvent::route_removed(2, make_address_v4("0.0.0.0"), 0),
      PathEvent::route_added(7, make_address_v4("128.0.0.0"), 1),
  };
  PathEvent replaced = PathEvent::route_removed(2, make_address_v4("0.0.0.0"), 1, make_address_v4("192.0.2.1"), 5);
  replaced.kind = PathEvent::Kind::RouteAdded;
  replaced.replaced = true;
  expected.push_back(replaced);
  // Routes elsewhere keep their prefix: one of ours in any table is a
  // reason to look at our split routes.
  expected.push_back(PathEvent::route_changed_elsewhere(make_address_v4("0.0.0.0"), 0));
  expected.push_back(PathEvent::route_changed_elsewhere(make_address_v4("0.0.0.0"), 1));
  expected.push_back(PathEvent::route_changed_elsewhere(make_address_v4("10.99.0.2"), 32));
  expected.push_back(PathEvent::route_changed_elsewhere(make_address_v4("198.51.100.2"), 32));
  expected.resize(main_routes + 6, PathEvent::routing_changed());
  EXPECT_EQ(events, expected);
  ASSERT_EQ(read.size(), expected.size());
  EXPECT_EQ(read[0].detail, "RTM_DELROUTE 0.0.0.0/1 oif 7 metric 0 proto 0");
  EXPECT_EQ(read[4].detail, "RTM_NEWROUTE (replace) 0.0.0.0/1 via 192.0.2.1 oif 2 metric 5 proto 0");
  EXPECT_EQ(read[5].detail, "RTM_NEWROUTE 0.0.0.0/0 oif 9 metric 0 proto 0 table 100");
  EXPECT_EQ(read[8].detail, "RTM_NEWROUTE 198.51.100.2/32 oif 0 metric 0 proto 0 table 254 (not unicast)");
  EXPECT_EQ(read[9].detail, "RTM_NEWRULE priority 32765 table 100");
}

// A lookup through a policy rule is answered from that rule's table; the
// row keeps it, and only the main table's rows can be our split routes.
TEST(ParseRoutes, RowsOfEveryTableOnlyMainOnesAreOurSplitRoutes) {
  auto ours = route(AF_INET, 1, RT_TABLE_MAIN);
  ours.rtm_protocol = 81;
  Datagram d;
  d.message(RTM_NEWROUTE, route(AF_INET, 32, 100), {u32(RTA_TABLE, 100), ipv4(RTA_DST, "198.51.100.2"), u32(RTA_OIF, 7)});
  d.message(RTM_NEWROUTE, ours, {ipv4(RTA_DST, "0.0.0.0"), u32(RTA_OIF, 7), u32(RTA_PRIORITY, 5)});
  auto theirs = ours;
  theirs.rtm_table = 100;
  d.message(RTM_NEWROUTE, theirs, {u32(RTA_TABLE, 100), ipv4(RTA_DST, "128.0.0.0"), u32(RTA_OIF, 7), u32(RTA_PRIORITY, 5)});
  const auto rows = parse_routes(d.bytes());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (RouteRow{.destination = make_address_v4("198.51.100.2"), .prefix_length = 32, .oif = 7,
                               .table = 100}));
  EXPECT_FALSE(has_split_routes(rows, 7)) << "the upper half is in table 100, not where traffic takes it";
}

// The metric and protocol tell our routes from another program's of the
// same prefix; a dump's rows are read the same way.
TEST(ParseNetlinkMessages, RoutesCarryTheirMetricAndProtocol) {
  auto ours = route(AF_INET, 1, RT_TABLE_MAIN);
  ours.rtm_protocol = 81;
  auto theirs = ours;
  theirs.rtm_protocol = RTPROT_BOOT;
  Datagram d;
  d.message(RTM_DELROUTE, ours, {ipv4(RTA_DST, "0.0.0.0"), u32(RTA_OIF, 7), u32(RTA_PRIORITY, 5)});
  d.message(RTM_NEWROUTE, theirs, {ipv4(RTA_DST, "0.0.0.0"), u32(RTA_OIF, 7), u32(RTA_PRIORITY, 99)});
  const auto events = parse_messages(d.bytes());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, PathEvent::route_removed(7, make_address_v4("0.0.0.0"), 1, std::nullopt, 5, 81));
  EXPECT_EQ(events[0].detail, "RTM_DELROUTE 0.0.0.0/1 oif 7 metric 5 proto 81");
  EXPECT_EQ(events[1].event.metric, 99u);
  EXPECT_EQ(events[1].event.protocol, unsigned{RTPROT_BOOT});
  // parse_routes reads the added ones only, as a dump sends them.
  EXPECT_EQ(parse_routes(d.bytes()), (std::vector<RouteRow>{{.destination = make_address_v4("0.0.0.0"),
                                                              .prefix_length = 1,
                                                              .oif = 7,
                                                              .metric = 99,
                                                              .protocol = RTPROT_BOOT}}));
}

TEST(HasSplitRoutes, BothOfOursOnTheAdapter) {
  const RouteRow lower{.destination = make_address_v4("0.0.0.0"), .prefix_length = 1, .oif = 7, .metric = 5,
                       .protocol = 81};
  RouteRow upper = lower;
  upper.destination = make_address_v4("128.0.0.0");
  auto with = [](RouteRow row, auto change) {
    change(row);
    return row;
  };
  const RouteRow default_route{.destination = make_address_v4("0.0.0.0"), .prefix_length = 0, .oif = 2,
                               .protocol = RTPROT_BOOT};
  const struct {
    const char* what;
    std::vector<RouteRow> table;
    bool present;
  } rows[] = {
      {"both of ours", {default_route, lower, upper}, true},
      {"the upper one gone", {default_route, lower}, false},
      {"another's at metric 99 instead", {lower, with(upper, [](RouteRow& r) { r.metric = 99; })}, false},
      {"another's without our protocol", {lower, with(upper, [](RouteRow& r) { r.protocol = RTPROT_BOOT; })}, false},
      {"on another interface", {lower, with(upper, [](RouteRow& r) { r.oif = 2; })}, false},
      {"another's beside ours", {lower, with(lower, [](RouteRow& r) { r.metric = 99; }), upper}, true},
  };
  for (const auto& row : rows) EXPECT_EQ(has_split_routes(row.table, 7), row.present) << row.what;
}

TEST(ParseNetlinkMessages, AddressesOfIpv4AndTheInterfaceOwnAddress) {
  Datagram d;
  // Point-to-point: IFA_ADDRESS is the peer, IFA_LOCAL the interface's own.
  d.message(RTM_DELADDR, address(AF_INET, 7), {ipv4(IFA_ADDRESS, "10.99.0.1"), ipv4(IFA_LOCAL, "10.99.0.2")});
  d.message(RTM_DELADDR, address(AF_INET, 4), {ipv4(IFA_ADDRESS, "192.0.2.2")});
  d.message(RTM_DELADDR, address(AF_INET6, 7), {attribute(IFA_ADDRESS, "0123456789abcdef", 16)});
  d.message(RTM_NEWADDR, address(AF_INET, 7), {ipv4(IFA_LOCAL, "10.99.0.2")});
  EXPECT_EQ(events_of(d), (std::vector<PathEvent>{PathEvent::address_removed(7, make_address_v4("10.99.0.2")),
                                                  PathEvent::address_removed(4, make_address_v4("192.0.2.2"))}));
}

TEST(ParseNetlinkMessages, WhatIsCutShortIsLeftOut) {
  Datagram d;
  d.message(RTM_NEWLINK, link(7, IFF_UP));
  d.message(RTM_DELLINK, link(7, 0));
  const std::size_t whole = d.bytes().size();
  // The second message cut in its middle: only the first reads.
  d.raw().resize(whole - 8);
  EXPECT_EQ(events_of(d), std::vector<PathEvent>{PathEvent::link_state(7, true)});
  // A length that points past the end, and one shorter than a header.
  Datagram bad;
  bad.message(RTM_DELLINK, link(7, 0));
  reinterpret_cast<nlmsghdr*>(bad.raw().data())->nlmsg_len = 4096;
  EXPECT_TRUE(parse_messages(bad.bytes()).empty());
  reinterpret_cast<nlmsghdr*>(bad.raw().data())->nlmsg_len = 3;
  EXPECT_TRUE(parse_messages(bad.bytes()).empty());
  // An attribute whose length runs past its message: no address, no event.
  Datagram broken;
  auto attr = ipv4(IFA_LOCAL, "10.99.0.2");
  reinterpret_cast<rtattr*>(attr.data())->rta_len = 200;
  broken.message(RTM_DELADDR, address(AF_INET, 7), {attr});
  EXPECT_TRUE(parse_messages(broken.bytes()).empty());
}

}  // namespace
}  // namespace quorvel::platform::linux_netlink
