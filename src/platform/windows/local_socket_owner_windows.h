// The portable half of the Windows LocalSocketOwners: the tables that
// GetExtendedTcpTable fills with TCP_TABLE_OWNER_PID_ALL (IPv4:
// MIB_TCPTABLE_OWNER_PID, IPv6: MIB_TCP6TABLE_OWNER_PID) read from their
// bytes, and the row that owns a connection or a listener. The win32 file
// fetches the tables and turns the owning process into its user's SID.
// Built and tested on every platform.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorvel::platform::windows {

// MIB_TCP_STATE_LISTEN.
inline constexpr std::uint32_t kTcpStateListen = 2;
// TCP_TABLE_OWNER_PID_ALL of TCP_TABLE_CLASS.
inline constexpr int kTcpTableOwnerPidAll = 5;

struct TcpOwnerRow {
  std::uint32_t state = 0;
  boost::asio::ip::tcp::endpoint local;
  boost::asio::ip::tcp::endpoint remote;
  std::uint32_t pid = 0;
};

// The rows of a table as GetExtendedTcpTable wrote it: a 32-bit count,
// then the rows (IPv4: state, local address, local port, remote address,
// remote port, pid, six 32-bit words; IPv6: local address (16 bytes), scope,
// port, remote address, scope, port, state, pid). Addresses and ports are in
// network order (a port in the low two bytes of its word). Nothing when the
// bytes are shorter than the count says.
std::optional<std::vector<TcpOwnerRow>> tcp_rows_from_table(const std::uint8_t* data, std::size_t size, bool ipv6);

// The owning process of the socket at `local` with peer `remote`, or of
// the listener where a connection to `local` goes (its exact address, else
// the wildcard address of its family).
std::optional<std::uint32_t> connection_pid(const std::vector<TcpOwnerRow>& rows,
                                            const boost::asio::ip::tcp::endpoint& local,
                                            const boost::asio::ip::tcp::endpoint& remote);
std::optional<std::uint32_t> listener_pid(const std::vector<TcpOwnerRow>& rows,
                                          const boost::asio::ip::tcp::endpoint& local);

// The buffer size of the next GetExtendedTcpTable call after it answered
// ERROR_INSUFFICIENT_BUFFER with `size_reported`, or nothing once three
// attempts are made (sockets come and go between the calls).
inline constexpr int kTcpTableAttempts = 3;
std::optional<std::size_t> next_tcp_table_buffer(int attempts_made, std::size_t size_reported);

}  // namespace quorvel::platform::windows
