// The enumerations of a bonded link (interface kinds, channel states,
// spreading modes) and the two records in which the command layer shows
// bonding to the front end: ChannelStatus (one row per channel of the
// running connection) and NetworkInterface (one row per local interface).
//
//   json::Json row = to_json(channel_status(channel));
//   // {"id":1,"name":"eth0","interface_type":"Ethernet","state":"Active",...}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace quorvel::bonding {

struct BondingChannel;

// Indexes are the wire values.
enum class InterfaceType : std::uint8_t { Ethernet = 0, WiFi = 1, Cellular = 2, Unknown = 3 };
enum class ChannelState : std::uint8_t { Initializing = 0, Active = 1, Degraded = 2, Failed = 3, Disabled = 4 };
enum class BondingMode : std::uint8_t { Speed = 0, Redundant = 1, Quality = 2 };

std::string_view to_text(InterfaceType type);
std::string_view to_text(ChannelState state);
std::string_view to_text(BondingMode mode);
// Exact, case-sensitive: "Speed", "Redundant", "Quality". ("None", bonding
// off, is no mode.)
std::optional<BondingMode> parse_bonding_mode(std::string_view text);

// Initializing and Active channels carry data.
inline bool carries_data(ChannelState state) { return static_cast<std::uint8_t>(state) < 2; }

struct ChannelStatus {
  std::uint16_t id = 0;
  std::string name;
  std::string interface_type;
  std::string state;
  std::uint32_t rtt_ms = 0;
  std::uint64_t throughput_kbps = 0;
  float loss_pct = 0;
  bool enabled = true;
};

struct NetworkInterface {
  std::string name;
  std::string interface_type;
  std::string ip;
};

// Read under the channel table's lock.
ChannelStatus channel_status(const BondingChannel& channel);

json::Json to_json(const ChannelStatus& status);
json::Json to_json(const NetworkInterface& row);

}  // namespace quorvel::bonding
