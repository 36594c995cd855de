// The Windows network configuration of the tunnel adapter, done with the
// standard command-line tools only: netsh for the adapter's DNS, route for
// the host and split routes, PowerShell to find the adapter's interface
// index, the best route to the relay (Find-NetRoute) and whether a route is
// in the table (Get-NetRoute). Commands go through cmd ("cmd", "/C",
// text) or PowerShell ("powershell", "-Command", script); every value put
// into those texts is an IP address literal or a number. Portable code,
// unit-tested on Linux through a recording command runner.
//
//   WindowsNetworkConfig network(runner, "Quorvel");
//   network.set_dns_servers({"1.1.1.1", "8.8.8.8"});
//   // cmd /C netsh interface ip set dns name="Quorvel" static 1.1.1.1 primary
//   // cmd /C netsh interface ip add dns name="Quorvel" 8.8.8.8 index=2
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network_config.h"

namespace quorvel::platform {

// An unsigned 32-bit decimal as PowerShell prints an interface index: an
// optional "+", then digits only (no second line, no sign, no overflow).
std::optional<std::uint32_t> parse_windows_interface_index(std::string_view trimmed_output);

// The best route to one address, as the relay query prints it:
// "<interface index> <next hop> <source address>". The gateway to pin is the
// next hop, or, for an on-link route (next hop 0.0.0.0), the interface's own
// address, which makes route.exe add an on-link route. Nothing when no
// unicast IPv4 gateway results: 0.0.0.0 is never a gateway.
struct WindowsRoute {
  std::uint32_t if_index = 0;
  std::string gateway;  // IPv4 literal
  bool operator==(const WindowsRoute&) const = default;
};
std::optional<WindowsRoute> parse_windows_best_route(std::string_view trimmed_output);

// The PowerShell script that reads one route back from the table: it prints
// `prefix` ("203.0.113.5/32", "0.0.0.0/1") when the active table has that
// destination on interface `if_index`, else nothing.
std::string windows_route_query_script(const std::string& prefix, const std::string& if_index);

// The PowerShell script that asks for the best route to `server`.
std::string windows_best_route_script(const std::string& server);

class WindowsNetworkConfig : public NetworkConfig {
 public:
  WindowsNetworkConfig(std::shared_ptr<CommandRunner> runner, std::string adapter_name);

  Status set_dns_servers(const std::vector<std::string>& dns_servers) override;
  Status configure_routes(boost::asio::ip::address_v4 server_ip, boost::asio::ip::address_v4 assigned_ip) override;
  Status restore_routes(boost::asio::ip::address_v4 server_ip) override;
  Status restore_dns() override;
  Status undo(const NetworkChange& change) override;

 private:
  Result<CommandOutput> cmd(const std::string& text);
  Result<CommandOutput> powershell(const std::string& script);

  std::shared_ptr<CommandRunner> runner_;
  std::string adapter_;
  std::mutex mutex_;
  // The `route delete` arguments of the routes configure_routes added, in
  // the order they were added.
  std::vector<std::vector<std::string>> deletions_;
};

}  // namespace quorvel::platform
