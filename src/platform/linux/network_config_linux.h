// The Linux network configuration of the tunnel adapter, with iproute2
// (`ip -4 route`) for the routes and systemd-resolved (`resolvectl`) for the
// adapter's DNS servers. Declared here so tests can run it on a recording
// command runner; the core gets it from make_network_config.
//
//   LinuxNetworkConfig network(runner, "Quorvel");
//   network.configure_routes(server_ip, assigned_ip);
//   // ip -4 route get 203.0.113.5        -> "203.0.113.5 via 192.0.2.1 dev eth0 src ..."
//   // ip -4 route add 203.0.113.5/32 via 192.0.2.1 dev eth0 proto 81
//   // ip -4 route add 0.0.0.0/1 dev Quorvel metric 5 proto 81
//   // ip -4 route add 128.0.0.0/1 dev Quorvel metric 5 proto 81
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/network_config.h"

namespace quorvel::platform {

// The routing protocol number every route of ours carries (`proto 81`):
// the kernel matches it on delete, and the path watch tells our routes from
// another program's by it.
inline constexpr std::uint32_t kTunnelRouteProtocol = 81;

// The route the kernel takes to one address, from `ip -4 route get ADDRESS`:
// a unicast route through a gateway or straight out of a device (PPP, the
// local link). Nothing for local, broadcast, unreachable and other special
// routes, or for a next hop that is not IPv4.
struct LinuxRoute {
  std::string via;  // IPv4 literal; empty for a device-only route
  std::string dev;
  bool operator==(const LinuxRoute&) const = default;
};
std::optional<LinuxRoute> parse_linux_route_get(std::string_view ip_route_get_output);

// The index from `ip -o link show dev NAME` ("7: NAME: <...> ...").
std::optional<std::uint32_t> parse_linux_link_index(std::string_view ip_link_output);

class LinuxNetworkConfig : public NetworkConfig {
 public:
  LinuxNetworkConfig(std::shared_ptr<CommandRunner> runner, std::string adapter_name);

  Status set_dns_servers(const std::vector<std::string>& dns_servers) override;
  Status configure_routes(boost::asio::ip::address_v4 server_ip, boost::asio::ip::address_v4 assigned_ip) override;
  Status restore_routes(boost::asio::ip::address_v4 server_ip) override;
  Status restore_dns() override;
  Status undo(const NetworkChange& change) override;

 private:
  std::shared_ptr<CommandRunner> runner_;
  std::string adapter_;
  std::mutex mutex_;
  // The `ip route add` argument tails that succeeded, for their deletion.
  std::vector<std::vector<std::string>> added_routes_;
};

}  // namespace quorvel::platform
