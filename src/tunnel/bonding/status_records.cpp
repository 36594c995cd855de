/*
 * Converts the bonding enums to and from text and turns a BondingChannel into the ChannelStatus
 * row and JSON object the front end reads. parse_bonding_mode matches against to_text, so the two
 * cannot disagree. to_json writes loss through float_number so float values print briefly.
 */
#include "tunnel/bonding/status_records.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

#include "tunnel/bonding/channel_table.h"

namespace quorvel::bonding {
namespace {

// JSON numbers are written from doubles, and a float widened to one prints
// all its binary digits (48.80000305175781 for 48.800003f). The float's own
// shortest text read back as a double prints as that text and reads back as
// the same float.
json::Json float_number(float value) {
  // NaN and infinities have no JSON number form, so they become null.
  if (!std::isfinite(value)) return nullptr;
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value);
  double widened = value;
  // Replaces the widened value with the double parsed from the float's shortest text. For example,
  // 0.0f gives the text "0" and is written as 0.0.
  std::from_chars(text, written.ptr, widened);
  return widened;
}

}  // namespace

std::string_view to_text(InterfaceType type) {
  switch (type) {
    case InterfaceType::Ethernet: return "Ethernet";
    case InterfaceType::WiFi: return "WiFi";
    case InterfaceType::Cellular: return "Cellular";
    case InterfaceType::Unknown: break;
  }
  return "Unknown";
}

std::string_view to_text(ChannelState state) {
  switch (state) {
    case ChannelState::Initializing: return "Initializing";
    case ChannelState::Active: return "Active";
    case ChannelState::Degraded: return "Degraded";
    case ChannelState::Failed: return "Failed";
    case ChannelState::Disabled: return "Disabled";
  }
  // Reached only for values outside the listed enumerators.
  return "Unknown";
}

std::string_view to_text(BondingMode mode) {
  switch (mode) {
    case BondingMode::Speed: return "Speed";
    case BondingMode::Redundant: return "Redundant";
    case BondingMode::Quality: return "Quality";
  }
  // An out-of-range mode also prints as "Speed".
  return "Speed";
}

std::optional<BondingMode> parse_bonding_mode(std::string_view text) {
  for (BondingMode mode : {BondingMode::Speed, BondingMode::Redundant, BondingMode::Quality}) {
    if (text == to_text(mode)) return mode;
  }
  return std::nullopt;
}

// The divisions truncate: srtt_us 99999 gives rtt_ms 99, and bandwidth 999 gives throughput_kbps
// 0. enabled is false only for Disabled, so a Failed channel still shows as enabled.
ChannelStatus channel_status(const BondingChannel& channel) {
  return ChannelStatus{
      .id = channel.id,
      .name = channel.name,
      .interface_type = std::string(to_text(channel.interface_type)),
      .state = std::string(to_text(channel.state)),
      .rtt_ms = channel.srtt_us / 1000,
      .throughput_kbps = channel.bandwidth / 1000,
      .loss_pct = channel.loss * 100.0f,
      .enabled = channel.state != ChannelState::Disabled,
  };
}

json::Json to_json(const ChannelStatus& s) {
  // The keys are set in the order the compact output is expected to list them.
  json::Json j = json::Json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["interface_type"] = s.interface_type;
  j["state"] = s.state;
  j["rtt_ms"] = s.rtt_ms;
  j["throughput_kbps"] = s.throughput_kbps;
  j["loss_pct"] = float_number(s.loss_pct);
  j["enabled"] = s.enabled;
  return j;
}

json::Json to_json(const NetworkInterface& row) {
  json::Json j = json::Json::object();
  j["name"] = row.name;
  j["interface_type"] = row.interface_type;
  j["ip"] = row.ip;
  return j;
}

}  // namespace quorvel::bonding
