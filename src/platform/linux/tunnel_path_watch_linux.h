// The Linux side of TunnelPathWatch: the kernel's rtnetlink messages
// (RTMGRP_LINK, RTMGRP_IPV4_IFADDR, RTMGRP_IPV4_ROUTE, RTMGRP_IPV4_RULE)
// read into PathEvents, and after any of them that could move a route, the
// relay's route looked up again as the tunnel's socket would have it routed
// (RTM_GETROUTE with the socket's mark, through the policy rules into
// whatever table answers) and, after one that could touch them, our split
// routes asked for by a dump the kernel filters to the adapter's routes of
// our protocol. Subscribing to these groups and asking for routes need no
// capability, so the watch runs in the program itself, never in the
// broker; it also ends the tunnel when the broker's socket reaches its end.
// Exposed for the tests, which feed it messages built as the kernel writes
// them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/tunnel_path_watch.h"

namespace quorvel::platform::linux_netlink {

// The main routing table's number (RT_TABLE_MAIN).
inline constexpr std::uint32_t kMainTable = 254;

// An IPv4 unicast route, as a message or a lookup gives it, with the table
// it is in (a lookup through a policy rule is answered from that rule's).
struct RouteRow {
  boost::asio::ip::address_v4 destination;
  std::uint8_t prefix_length = 0;
  std::uint32_t oif = 0;
  std::optional<boost::asio::ip::address_v4> gateway;
  std::uint32_t metric = 0;
  std::uint32_t protocol = 0;
  std::uint32_t table = kMainTable;
  bool operator==(const RouteRow&) const = default;
};

// The routes of a datagram of RTM_NEWROUTE messages (a dump's or a
// lookup's answer), of every table; other types and families are left out.
std::vector<RouteRow> parse_routes(std::span<const std::uint8_t> datagram);

// Whether `rows` hold both of our split routes: 0.0.0.0/1 and 128.0.0.0/1
// of the main table on the adapter, at metric 5, with our protocol number.
bool has_split_routes(const std::vector<RouteRow>& rows, std::uint32_t adapter_index);

// One event with the message it came from, for the log.
struct ReadEvent {
  PathEvent event;
  std::string detail;  // e.g. "RTM_DELROUTE 0.0.0.0/1 oif 7"
};

// The events of one datagram of rtnetlink messages: RTM_NEWLINK (its up
// flag), RTM_DELLINK, RTM_DELADDR of IPv4 addresses, RTM_NEWROUTE and
// RTM_DELROUTE of IPv4 unicast routes of the main table (with gateway,
// metric and protocol), and as RoutingChanged every other IPv4 route (of
// another table, or a blackhole, unreachable or other special route) and
// every IPv4 rule added or deleted. Every other message, and whatever is
// cut short, is left out.
std::vector<ReadEvent> parse_messages(std::span<const std::uint8_t> datagram);

}  // namespace quorvel::platform::linux_netlink
