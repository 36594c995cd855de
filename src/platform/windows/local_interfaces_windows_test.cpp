/*
 * Tests the portable Windows interface logic: adapter filtering and order, UTF-16 name conversion,
 * and the retry rule for the adapter buffer.
 */
#include "platform/windows/local_interfaces_windows.h"

#include <gtest/gtest.h>

namespace quorvel::platform::windows {
namespace {

namespace ip = boost::asio::ip;

TEST(LocalInterfacesWindowsTest, OneEntryPerAddressOfEachAdapterThatIsUp) {
  std::vector<AdapterRecord> adapters{
      {u"Ethernet 2", 4, true, false, {ip::make_address("192.0.2.10"), ip::make_address("fe80::1")}},
      {u"Loopback Pseudo-Interface 1", 1, true, true, {ip::make_address("127.0.0.1")}},
      {u"Wi-Fi", 7, false, false, {ip::make_address("198.51.100.4")}},
      {u"WLAN \u00e9", 9, true, false, {ip::make_address("203.0.113.9")}},
  };
  auto links = interfaces_from_adapters(adapters);
  // The loopback and the down Wi-Fi adapters are dropped. That leaves two entries from Ethernet 2
  // and one from the last adapter, whose é becomes C3 A9.
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].name, "Ethernet 2");
  EXPECT_EQ(links[0].address, ip::make_address("192.0.2.10"));
  EXPECT_EQ(links[1].address, ip::make_address("fe80::1"));
  EXPECT_EQ(links[2].name, "WLAN \xc3\xa9");
  EXPECT_EQ(links[2].index, 9u);
}

TEST(LocalInterfacesWindowsTest, Utf16NamesConvertWithSurrogatesAndBrokenUnits) {
  EXPECT_EQ(utf16_to_utf8(u"Wi-Fi"), "Wi-Fi");
  EXPECT_EQ(utf16_to_utf8(u"\U0001F4F6"), "\xF0\x9F\x93\xB6");
  EXPECT_EQ(utf16_to_utf8(std::u16string{u'a', char16_t(0xD800), u'b'}), "a\xEF\xBF\xBD" "b");
}

TEST(LocalInterfacesWindowsTest, BufferGrowsToTheReportedSizeForAtMostThreeAttempts) {
  EXPECT_EQ(next_adapter_buffer(1, 40000), 40000u);
  EXPECT_EQ(next_adapter_buffer(2, 41000), 41000u);
  // The third attempt returns nullopt whatever the size, matching kAdapterAttempts of 3, and a
  // reported size of zero stops at once.
  EXPECT_EQ(next_adapter_buffer(3, 42000), std::nullopt);
  EXPECT_EQ(next_adapter_buffer(1, 0), std::nullopt);
}

}  // namespace
}  // namespace quorvel::platform::windows
