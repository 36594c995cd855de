// NetworkConfig: the OS network changes that send the machine's IPv4 traffic
// into the tunnel adapter while a tunnel is up, and their undo.
//
// While up: a host route to the relay through the previous default gateway
// (so the tunnel's own datagrams keep their path), the split routes 0.0.0.0/1
// and 128.0.0.0/1 with metric 5 on the adapter (more specific than any
// default route, which stays untouched), and the adapter's DNS servers.
// Nothing is made persistent.
//
//   auto network = make_network_config(make_command_runner(), kTunAdapterName);
//   network->set_dns_servers({"1.1.1.1", "8.8.8.8"});
//   network->configure_routes(server_ip, assigned_ip);
//   ...
//   network->restore_routes(server_ip);
//   network->restore_dns();
//
// The calls run OS commands and block; async callers use run_blocking. Only
// a command that cannot be started fails an operation (and a missing gateway
// or host route, which leaves routing unchanged); other command failures are
// logged. Values from outside (DNS servers) reach a command line only when
// they are IP address literals, and then in their canonical form. Route
// removal names the adapter and gateway the routes were added with, and only
// removes what this object added, so another program's routes to the same
// destinations stay.
#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_runner.h"
#include "util/result.h"

namespace quorvel::platform {

class NetworkConfig {
 public:
  virtual ~NetworkConfig() = default;

  // Sets the adapter's DNS servers in the given order; entries that are not
  // IPv4 or IPv6 address literals are dropped with a warning.
  virtual Status set_dns_servers(const std::vector<std::string>& dns_servers) = 0;

  // Finds the adapter and the default gateway and adds the host route to
  // `server_ip` and the two split routes. Without the adapter, the gateway
  // or the host route no split route is added: they would loop the relay's
  // own datagrams into the tunnel.
  virtual Status configure_routes(boost::asio::ip::address_v4 server_ip,
                                  boost::asio::ip::address_v4 assigned_ip) = 0;

  // Deletes the routes the last configure_routes added. Never fails.
  virtual void restore_routes(boost::asio::ip::address_v4 server_ip) = 0;

  // Gives the adapter's DNS back to the system (DHCP / the link's defaults).
  virtual Status restore_dns() = 0;
};

// This platform's network configuration for the adapter named
// `adapter_name` (the name the TUN device was created with).
std::shared_ptr<NetworkConfig> make_network_config(std::shared_ptr<CommandRunner> runner, std::string adapter_name);

// Whether `text` is an IPv4 or IPv6 address literal (no scope, no blanks);
// gives its canonical form.
std::optional<std::string> canonical_ip_literal(std::string_view text);

}  // namespace quorvel::platform
