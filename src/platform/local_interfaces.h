// Local network interfaces with their addresses, for spreading a bonded
// tunnel's datagrams over several links. Interfaces that are down and
// loopback interfaces are left out; everything else is listed, one entry
// per address (IPv4 and IPv6), in the order the OS gives them.
//
//   auto links = list_local_interfaces();
//   if (!links) return;                       // the OS list could not be read
//   for (const LocalInterface& link : *links) {
//     if (link.address.is_v4()) bind_channel(link.name, link.address.to_v4());
//   }
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"

namespace quorvel::platform {

struct LocalInterface {
  std::string name;                  // the friendly name, UTF-8 ("eth0", "Wi-Fi")
  std::uint32_t index = 0;           // the OS interface index
  boost::asio::ip::address address;  // one entry per address of a multi-address link
};

// Linux: getifaddrs. Windows: GetAdaptersAddresses (friendly names).
Result<std::vector<LocalInterface>> list_local_interfaces();

}  // namespace quorvel::platform
