// The Linux back end of LocalSocketOwners, and the two readings it rests
// on, apart so that tests can give them recorded input: the INET_DIAG
// exchange with the kernel (one request for the exact address pair, the
// owner uid of the one socket in the answer) and the /proc/net/tcp table,
// read when the kernel gives no answer over netlink (no sock_diag, or a
// socket it no longer finds there).
//
//   LinuxLocalSocketOwners owners;
//   auto owner = owners.connection_owner(peer_end, our_end);   // "1000"
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/local_socket_owner.h"

namespace quorvel::platform {

// The SOCK_DIAG_BY_FAMILY request (netlink message and inet_diag_req_v2)
// for the TCP socket at `local` whose peer is `remote`; a listener is asked
// for with the unspecified address and port 0 as `remote`. Both ends of one
// family (IPv4 addresses go as they are, v4-mapped IPv6 ones as IPv4).
std::vector<std::uint8_t> inet_diag_request(const boost::asio::ip::tcp::endpoint& local,
                                            const boost::asio::ip::tcp::endpoint& remote, std::uint32_t sequence);

// What the kernel's answer to that request says: the owner uid of the
// socket; nothing when it names no socket (an error ENOENT) or only the
// time-wait remnant of one that has gone (which the kernel keeps without an
// owner, as uid 0); or an error for anything else (another error, an error
// code outside the errno range, a malformed answer).
Result<std::optional<uid_t>> uid_from_inet_diag_answer(const std::uint8_t* data, std::size_t size,
                                                       std::uint32_t sequence);

// One line of /proc/net/tcp or /proc/net/tcp6.
struct ProcTcpEntry {
  boost::asio::ip::tcp::endpoint local;
  boost::asio::ip::tcp::endpoint remote;
  unsigned state = 0;  // 0x0A: listening
  // Nothing for a time-wait entry (timer 3), whose socket has gone: the
  // kernel shows it with uid 0, which is no one's.
  std::optional<uid_t> uid;
};
// The entries of one such table, in its text form (lines that do not parse,
// with every field checked against its width, are skipped; the heading
// included).
std::vector<ProcTcpEntry> parse_proc_net_tcp(std::string_view text);

// The uid of the entry for `local` with peer `remote` (nothing for a
// time-wait one), or of the listener
// where a connection to `local` goes (exact address first, then the
// wildcard of its family), from the entries of both tables.
std::optional<uid_t> connection_uid(const std::vector<ProcTcpEntry>& entries,
                                    const boost::asio::ip::tcp::endpoint& local,
                                    const boost::asio::ip::tcp::endpoint& remote);
std::optional<uid_t> listener_uid(const std::vector<ProcTcpEntry>& entries,
                                  const boost::asio::ip::tcp::endpoint& local);

class LinuxLocalSocketOwners : public LocalSocketOwners {
 public:
  SocketOwner current_user() override;
  Result<std::optional<SocketOwner>> connection_owner(const boost::asio::ip::tcp::endpoint& local,
                                                      const boost::asio::ip::tcp::endpoint& remote) override;
  Result<std::optional<SocketOwner>> listener_owner(const boost::asio::ip::tcp::endpoint& local) override;

  // The netlink look-up alone, and the /proc tables alone (tests).
  static Result<std::optional<uid_t>> ask_sock_diag(const boost::asio::ip::tcp::endpoint& local,
                                                    const boost::asio::ip::tcp::endpoint& remote);
  static Result<std::vector<ProcTcpEntry>> read_proc_tables();
};

}  // namespace quorvel::platform
