// The bonding commands: the machine's usable IPv4 interfaces for the
// settings view, one status row per channel of the bonded tunnel, and the
// two controls — the bonding mode (kept in the preferences for the next
// connection and switched in the running transport at once) and switching
// one channel on or off.
//
//   CommandResult rows = co_await get_bonding_status(services);     // [] without a bonded tunnel
//   CommandResult done = co_await set_bonding_mode(services, "Redundant");
//   CommandResult none = co_await toggle_channel_enabled(services, 2, false);
//   CommandResult links = get_local_interfaces();                   // [{"name":"eth0",...}]
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "app/core.h"
#include "commands/command_services.h"
#include "platform/local_interfaces.h"
#include "tunnel/bonding/status_records.h"

namespace quorvel::commands {

// The rows of the interface list from the OS's address list, in its order:
// no loopback, link-local, tunnel-like ("utun*", "tun*", "wg*", "*wintun*"),
// "vEthernet*" or "lo*" entries, IPv4 only, the first address of each name.
std::vector<bonding::NetworkInterface> usable_ipv4_interfaces(const std::vector<platform::LocalInterface>& entries);

app::CommandResult get_local_interfaces();

// Empty while no tunnel is up, as well as without bonding.
boost::asio::awaitable<app::CommandResult> get_bonding_status(const CommandServices& services);

// Only "None", "Speed", "Redundant" and "Quality" are modes; any other text
// fails with AppError::Config "Invalid bonding mode" and saves nothing.
// "None" is saved for the next connection and leaves a running transport
// as it is. Of modes sent in a row (services.arrival) the last one stays,
// in the preferences and in the running transport.
boost::asio::awaitable<app::CommandResult> set_bonding_mode(const CommandServices& services, std::string mode);

// An unknown id, or no bonding, changes nothing; answers null. Of switches
// of one channel sent in a row the last one stays.
boost::asio::awaitable<app::CommandResult> toggle_channel_enabled(const CommandServices& services,
                                                                  std::uint16_t channel_id, bool enabled);

}  // namespace quorvel::commands
