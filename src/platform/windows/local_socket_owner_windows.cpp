/*
 * Parses the raw bytes of GetExtendedTcpTable owner-PID tables into TcpOwnerRow values and
 * searches them for the process behind a connection or a listener. Addresses are compared after
 * plain() strips the IPv6 scope and turns v4-mapped IPv6 into IPv4, so rows from the IPv6 table
 * match IPv4 endpoints. The buffer growth for the table call is decided here too.
 */
#include "platform/windows/local_socket_owner_windows.h"

#include <cstring>

namespace quorvel::platform::windows {
namespace {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;

std::uint32_t word_at(const std::uint8_t* p) {
  std::uint32_t value;
  std::memcpy(&value, p, 4);
  return value;  // the machine's order, as the OS wrote it
}

// A port word: the port in network order in its first two bytes.
unsigned short port_at(const std::uint8_t* p) { return static_cast<unsigned short>((p[0] << 8) | p[1]); }

ip::address_v4 v4_at(const std::uint8_t* p) {
  ip::address_v4::bytes_type bytes;
  std::memcpy(bytes.data(), p, 4);
  return ip::address_v4(bytes);
}

ip::address_v6 v6_at(const std::uint8_t* p, std::uint32_t scope) {
  ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), p, 16);
  return ip::address_v6(bytes, scope);
}

ip::address plain(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  // Rebuilding from the bytes alone drops the scope id, so a link-local address matches whatever
  // scope each side carried.
  if (address.is_v6()) return ip::address_v6(address.to_v6().to_bytes());  // scope left out
  return address;
}

tcp::endpoint plain(const tcp::endpoint& endpoint) { return {plain(endpoint.address()), endpoint.port()}; }

}  // namespace

std::optional<std::vector<TcpOwnerRow>> tcp_rows_from_table(const std::uint8_t* data, std::size_t size, bool ipv6) {
  if (size < 4) return std::nullopt;
  const std::uint32_t count = word_at(data);
  const std::size_t row_size = ipv6 ? 56 : 24;
  // Checked by division rather than count * row_size, so a large count cannot overflow. For
  // example, a v4 table of 52 bytes holds 48 / 24 = 2 rows.
  if ((size - 4) / row_size < count) return std::nullopt;
  std::vector<TcpOwnerRow> rows;
  rows.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* r = data + 4 + i * row_size;
    TcpOwnerRow row;
    if (ipv6) {
      row.local = {v6_at(r, word_at(r + 16)), port_at(r + 20)};
      row.remote = {v6_at(r + 24, word_at(r + 40)), port_at(r + 44)};
      row.state = word_at(r + 48);
      row.pid = word_at(r + 52);
    } else {
      row.state = word_at(r);
      row.local = {v4_at(r + 4), port_at(r + 8)};
      row.remote = {v4_at(r + 12), port_at(r + 16)};
      row.pid = word_at(r + 20);
    }
    rows.push_back(row);
  }
  return rows;
}

std::optional<std::uint32_t> connection_pid(const std::vector<TcpOwnerRow>& rows, const tcp::endpoint& local,
                                            const tcp::endpoint& remote) {
  const auto from = plain(local);
  const auto to = plain(remote);
  for (const auto& row : rows) {
    // Listening rows are skipped, so only a connection with both plain endpoints equal is
    // returned, and the first match wins.
    if (row.state != kTcpStateListen && plain(row.local) == from && plain(row.remote) == to) return row.pid;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> listener_pid(const std::vector<TcpOwnerRow>& rows, const tcp::endpoint& local) {
  const auto at = plain(local);
  std::optional<std::uint32_t> wildcard;
  for (const auto& row : rows) {
    if (row.state != kTcpStateListen || row.local.port() != at.port()) continue;
    const auto address = plain(row.local.address());
    if (address == at.address()) return row.pid;
    if (!wildcard && address.is_unspecified() && address.is_v4() == at.address().is_v4()) wildcard = row.pid;
  }
  return wildcard;
}

std::optional<std::size_t> next_tcp_table_buffer(int attempts_made, std::size_t size_reported) {
  if (attempts_made >= kTcpTableAttempts) return std::nullopt;
  // Room for a few more rows than asked: the table grows between calls.
  return size_reported + 16 * 56;
}

}  // namespace quorvel::platform::windows
