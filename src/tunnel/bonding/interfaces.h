// Which local interfaces may carry a bonding channel, and what kind each
// is by its name.
//
//   for (const auto& link : list_usable_interfaces()) { ... }   // never fails
//   interface_type_from_name("wlan0") == InterfaceType::WiFi
//
// Left out: loopback addresses, tunnel-like names ("utun*", "tun*" in any
// case, "wg*", anything containing "wintun" in any case) and whatever the
// exclusions name: the tunnel's own adapter and its assigned address.
#pragma once

#include <string_view>
#include <vector>

#include "platform/local_interfaces.h"
#include "tunnel/bonding/channel_table.h"
#include "tunnel/bonding/status_records.h"

namespace quorvel::bonding {

InterfaceType interface_type_from_name(std::string_view name);

// The filter over an OS list, in the list's order.
std::vector<platform::LocalInterface> usable_interfaces(std::vector<platform::LocalInterface> entries,
                                                        const ChannelExclusions& exclusions = {});

// The OS list through the filter; empty when the OS list cannot be read.
std::vector<platform::LocalInterface> list_usable_interfaces(const ChannelExclusions& exclusions = {});

}  // namespace quorvel::bonding
