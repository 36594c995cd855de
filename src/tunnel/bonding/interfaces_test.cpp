/*
 * Checks name-based interface typing against a table of names, and checks the interface filter
 * against an OS-style list by comparing the kept entries as "name address" strings in list order.
 */
#include "tunnel/bonding/interfaces.h"

#include <gtest/gtest.h>

namespace quorvel::bonding {
namespace {

namespace ip = boost::asio::ip;

TEST(InterfacesTest, TypeFromName) {
  // "e" is Unknown because names shorter than two characters are never typed, while "Ethernet 2"
  // and "WLAN" match only after lower-casing.
  const std::pair<const char*, InterfaceType> cases[] = {
      {"Ethernet 2", InterfaceType::Ethernet}, {"Wi-Fi", InterfaceType::WiFi},
      {"wlan0", InterfaceType::WiFi},          {"wwan0", InterfaceType::Cellular},
      {"rmnet_data0", InterfaceType::Cellular}, {"ETH0", InterfaceType::Ethernet},
      {"enp3s0", InterfaceType::Ethernet},     {"e", InterfaceType::Unknown},
      {"", InterfaceType::Unknown},            {"Local Area Connection", InterfaceType::Unknown},
      {"WLAN", InterfaceType::WiFi},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(interface_type_from_name(name), type) << name;
}

TEST(InterfacesTest, FilterDropsLoopbackTunnelNamesAndTheTunnelItself) {
  auto entry = [](const char* name, const char* address) {
    return platform::LocalInterface{name, 1, ip::make_address(address)};
  };
  std::vector<platform::LocalInterface> os{
      entry("eth0", "192.0.2.2"),   entry("lo", "127.0.0.1"),      entry("eth0", "::1"),
      entry("utun3", "10.0.0.1"),   entry("UTUN3", "10.0.0.2"),    entry("tun0", "10.0.0.3"),
      entry("TUN1", "10.0.0.4"),    entry("wg0", "10.0.0.5"),      entry("WG0", "10.0.0.6"),
      entry("My WinTun", "10.0.0.7"), entry("Quorvel", "10.64.0.2"), entry("wlan0", "10.64.0.2"),
      entry("wlan0", "198.51.100.2"), entry("eth1", "fe80::2"),
  };
  ChannelExclusions tunnel{"Quorvel", ip::make_address_v4("10.64.0.2")};
  std::vector<std::string> kept;
  for (const auto& e : usable_interfaces(os, tunnel)) kept.push_back(e.name + " " + e.address.to_string());
  EXPECT_EQ(kept, (std::vector<std::string>{"eth0 192.0.2.2", "UTUN3 10.0.0.2", "WG0 10.0.0.6",
                                            "wlan0 198.51.100.2", "eth1 fe80::2"}));
  // Without exclusions the tunnel adapter passes the name filter.
  EXPECT_EQ(usable_interfaces({entry("Quorvel", "10.64.0.2")}).size(), 1u);
}

}  // namespace
}  // namespace quorvel::bonding
