// The mark the tunnel puts on its own UDP socket, so that the ad blocker's
// outbound block of UDP port 443 (QUIC) never drops the tunnel's traffic to
// a relay that listens on that port. One constant for both sides.
//
//   udp::socket socket(executor);
//   socket.open(udp::v4());
//   platform::mark_tunnel_socket(socket.native_handle());   // before connect
//
// Linux: SO_MARK (needs CAP_NET_ADMIN: under the network-administration
// broker the broker sets it on the socket passed to it); the nftables
// table of the QUIC block accepts packets with this mark first.
// Windows: the firewall rule has no such exemption; the call does nothing.
#pragma once

#include <cstdint>

#include "util/result.h"

namespace quorvel::platform {

// "QV" and a one: easy to spot in `nft list` and `ss -e` output.
inline constexpr std::uint32_t kTunnelSocketMark = 0x51560001;

// Sets the mark on a socket of the tunnel (a file descriptor on Linux).
Status mark_tunnel_socket(std::intptr_t native_socket);

}  // namespace quorvel::platform
