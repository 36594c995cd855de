// Local network interfaces with their IPv4 addresses, for spreading a bonded
// tunnel's datagrams over several links. Loopback and interfaces that are
// down are left out.
//
//   for (const LocalInterface& link : list_local_interfaces()) {
//     bind_channel(link.name, link.ipv4);
//   }
#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"

namespace quorvel::platform {

struct LocalInterface {
  std::string name;                      // as the OS names it ("eth0", "Wi-Fi")
  std::uint32_t index = 0;               // the OS interface index
  boost::asio::ip::address_v4 ipv4;      // one entry per address of a multi-address link
};

// The interfaces that are up, not loopback, with an IPv4 address.
Result<std::vector<LocalInterface>> list_local_interfaces();

}  // namespace quorvel::platform
