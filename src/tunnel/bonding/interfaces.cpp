#include "tunnel/bonding/interfaces.h"

#include <algorithm>
#include <string>

namespace quorvel::bonding {
namespace {

// Lower-cases ASCII letters only. For these rules that is the same as full
// Unicode lower-casing: every pattern is ASCII, and the only non-ASCII
// characters that lower-case to ASCII (U+0130 to "i" plus a combining dot,
// the Kelvin sign to "k") cannot complete any of the patterns.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); });
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool tunnel_like(std::string_view name) {
  const std::string low = lower(name);
  return starts_with(name, "utun") || starts_with(low, "tun") || starts_with(name, "wg") ||
         low.find("wintun") != std::string::npos;
}

}  // namespace

InterfaceType interface_type_from_name(std::string_view name) {
  const std::string low = lower(name);
  if (low.size() < 2) return InterfaceType::Unknown;
  if (starts_with(low, "en") || starts_with(low, "eth")) return InterfaceType::Ethernet;
  if (starts_with(low, "wl") || starts_with(low, "wi-fi")) return InterfaceType::WiFi;
  if (starts_with(low, "ww") || starts_with(low, "rmnet")) return InterfaceType::Cellular;
  return InterfaceType::Unknown;
}

std::vector<platform::LocalInterface> usable_interfaces(std::vector<platform::LocalInterface> entries,
                                                        const ChannelExclusions& exclusions) {
  std::erase_if(entries, [&](const platform::LocalInterface& e) {
    if (e.address.is_loopback() || tunnel_like(e.name)) return true;
    if (!exclusions.adapter_name.empty() && e.name == exclusions.adapter_name) return true;
    return exclusions.assigned_address && e.address.is_v4() && e.address.to_v4() == *exclusions.assigned_address;
  });
  return entries;
}

std::vector<platform::LocalInterface> list_usable_interfaces(const ChannelExclusions& exclusions) {
  auto entries = platform::list_local_interfaces();
  if (!entries) return {};
  return usable_interfaces(std::move(*entries), exclusions);
}

}  // namespace quorvel::bonding
