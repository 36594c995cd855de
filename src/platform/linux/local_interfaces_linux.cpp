// getifaddrs lists one record per address, in the kernel's order.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/local_interfaces.h"

namespace quorvel::platform {

namespace asio = boost::asio;

// Each up, non-loopback interface gives one entry per IPv4 or IPv6 address, so an interface with
// both kinds of address appears several times with the same name and index.
Result<std::vector<LocalInterface>> list_local_interfaces() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return AppError::network(std::strerror(errno));
  // From here on, every return frees the list.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
  std::vector<LocalInterface> out;
  for (const ifaddrs* it = raw; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    // if_nametoindex gives 0 when the name no longer resolves to an interface.
    LocalInterface entry{it->ifa_name, ::if_nametoindex(it->ifa_name), {}};
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // s_addr is in network order; ntohl turns it into the host-order integer that address_v4
      // takes.
      entry.address = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
      // The scope id is kept so a link-local address stays tied to its interface.
      entry.address = asio::ip::address_v6(bytes, in6->sin6_scope_id);
    } else {
      continue;  // link-layer records
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace quorvel::platform
