// The Linux side of TunnelPathWatch: the kernel's rtnetlink messages
// (RTMGRP_LINK, RTMGRP_IPV4_IFADDR, RTMGRP_IPV4_ROUTE) read into PathEvents.
// Subscribing to these groups needs no capability, so the watch runs in the
// program itself, never in the broker. Exposed for the tests, which feed it
// messages built as the kernel writes them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/tunnel_path_watch.h"

namespace quorvel::platform::linux_netlink {

// One event with the message it came from, for the log.
struct ReadEvent {
  PathEvent event;
  std::string detail;  // e.g. "RTM_DELROUTE 0.0.0.0/1 oif 7"
};

// The events of one datagram of rtnetlink messages: RTM_NEWLINK (its up
// flag), RTM_DELLINK, RTM_DELADDR of IPv4 addresses and RTM_DELROUTE of
// IPv4 unicast routes of the main table. Every other message, and whatever
// is cut short, is left out.
std::vector<ReadEvent> parse_messages(std::span<const std::uint8_t> datagram);

}  // namespace quorvel::platform::linux_netlink
