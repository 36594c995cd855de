/*
 * Tests the parsing of TCP tables laid out as GetExtendedTcpTable fills them, and the owner
 * lookups over the parsed rows. Table assembles such a buffer byte by byte: a count word that
 * close() rewrites after each row, then IPv4 or IPv6 rows. The first test merges rows of both
 * families and asks connection_pid and listener_pid for exact pairs, wildcard listeners and absent
 * ones. The second checks that short or mismatched buffers are refused and that buffer growth
 * allows a bounded number of tries.
 */
#include "platform/windows/local_socket_owner_windows.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quorvel::platform::windows {
namespace {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;

tcp::endpoint ep(const char* address, unsigned short port) { return {ip::make_address(address), port}; }

// A table as GetExtendedTcpTable writes it on x64 (little-endian words,
// addresses and ports in network order).
struct Table {
  // Starts with four zero bytes for the row count; close() overwrites them, so a table with no
  // rows reads as count 0.
  std::vector<std::uint8_t> bytes{0, 0, 0, 0};
  std::uint32_t count = 0;
  void word(std::uint32_t value) {
    std::uint8_t b[4];
    std::memcpy(b, &value, 4);
    bytes.insert(bytes.end(), b, b + 4);
  }
  // Network order, high byte first: 9898 gives the bytes 38 and 170, then two zero bytes pad the
  // port to a word.
  void port(unsigned short p) { bytes.insert(bytes.end(), {std::uint8_t(p >> 8), std::uint8_t(p & 0xff), 0, 0}); }
  void v4(const char* address) {
    auto b = ip::make_address_v4(address).to_bytes();
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  void v6(const char* address) {
    auto b = ip::make_address_v6(address).to_bytes();
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  void row4(std::uint32_t state, const char* la, unsigned short lp, const char* ra, unsigned short rp, std::uint32_t pid) {
    // Six words per row, 24 bytes: state, local address, local port, remote address, remote port,
    // process id.
    word(state), v4(la), port(lp), v4(ra), port(rp), word(pid);
    close();
  }
  void row6(std::uint32_t state, const char* la, unsigned short lp, const char* ra, unsigned short rp, std::uint32_t pid) {
    // 56 bytes per row: each 16-byte address is followed by a zero word and then its port; state
    // and process id come last.
    v6(la), word(0), port(lp), v6(ra), word(0), port(rp), word(state), word(pid);
    close();
  }
  // Counts the finished row and rewrites the leading count word, so bytes always starts with the
  // number of rows appended so far.
  void close() {
    ++count;
    std::memcpy(bytes.data(), &count, 4);
  }
};

constexpr std::uint32_t kEstablished = 5;

TEST(WindowsLocalSocketOwnersTest, TheOwningProcessOfAConnectionOrListenerFromRecordedTables) {
  Table v4;
  v4.row4(kTcpStateListen, "127.0.0.1", 9898, "0.0.0.0", 0, 4100);     // the proxy
  v4.row4(kEstablished, "127.0.0.1", 50000, "127.0.0.1", 9898, 7200);  // a browser
  v4.row4(kEstablished, "127.0.0.1", 9898, "127.0.0.1", 50000, 4100);  // its accepted end
  v4.row4(kTcpStateListen, "0.0.0.0", 8080, "0.0.0.0", 0, 900);
  Table v6;
  v6.row6(kTcpStateListen, "::", 7070, "::", 0, 300);
  v6.row6(kEstablished, "::ffff:127.0.0.1", 50001, "::ffff:127.0.0.1", 9898, 7300);
  // The last argument selects the 56-byte IPv6 row layout instead of the 24-byte IPv4 one.
  auto rows = tcp_rows_from_table(v4.bytes.data(), v4.bytes.size(), false);
  auto rows6 = tcp_rows_from_table(v6.bytes.data(), v6.bytes.size(), true);
  ASSERT_TRUE(rows && rows6);
  ASSERT_EQ(rows->size(), 4u);
  ASSERT_EQ(rows6->size(), 2u);
  EXPECT_EQ((*rows)[1].local, ep("127.0.0.1", 50000));
  EXPECT_EQ((*rows)[1].remote, ep("127.0.0.1", 9898));
  // One row list for both families, so the lookups below must also match IPv4 endpoints against
  // IPv4-mapped IPv6 rows.
  rows->insert(rows->end(), rows6->begin(), rows6->end());
  const struct {
    const char* what;
    std::optional<std::uint32_t> got;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"a browser's socket", connection_pid(*rows, ep("127.0.0.1", 50000), ep("127.0.0.1", 9898)), 7200},
      {"the accepted end", connection_pid(*rows, ep("127.0.0.1", 9898), ep("127.0.0.1", 50000)), 4100},
      {"a v4-mapped browser socket", connection_pid(*rows, ep("127.0.0.1", 50001), ep("127.0.0.1", 9898)), 7300},
      {"a pair nobody has", connection_pid(*rows, ep("127.0.0.1", 50002), ep("127.0.0.1", 9898)), std::nullopt},
      {"the proxy's listener", listener_pid(*rows, ep("127.0.0.1", 9898)), 4100},
      {"a wildcard listener", listener_pid(*rows, ep("127.0.0.1", 8080)), 900},
      {"an IPv6 wildcard for an IPv6 address", listener_pid(*rows, ep("::1", 7070)), 300},
      {"no listener", listener_pid(*rows, ep("127.0.0.1", 9899)), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(WindowsLocalSocketOwnersTest, ATableShorterThanItsCountIsRefusedAndTheBufferGrowsThreeTimesAtMost) {
  Table v4;
  v4.row4(kEstablished, "127.0.0.1", 50000, "127.0.0.1", 9898, 7200);
  // One byte short of the 4 + 24 bytes that a count of 1 demands.
  EXPECT_FALSE(tcp_rows_from_table(v4.bytes.data(), v4.bytes.size() - 1, false));
  // Three bytes cannot even hold the count word.
  EXPECT_FALSE(tcp_rows_from_table(v4.bytes.data(), 3, false));
  // With the 56-byte IPv6 layout, one row needs more than the 24 bytes present.
  EXPECT_FALSE(tcp_rows_from_table(v4.bytes.data(), v4.bytes.size(), true)) << "an IPv4 table read as IPv6";
  // The first argument is the attempt number: the returned size covers at least the 4000 bytes
  // asked for, and a third attempt gets none.
  auto next = next_tcp_table_buffer(1, 4000);
  ASSERT_TRUE(next);
  EXPECT_GE(*next, 4000u);
  EXPECT_TRUE(next_tcp_table_buffer(2, 4000));
  EXPECT_FALSE(next_tcp_table_buffer(3, 4000));
}

}  // namespace
}  // namespace quorvel::platform::windows
