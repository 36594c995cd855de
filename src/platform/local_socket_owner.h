// LocalSocketOwners: which account of this machine a local TCP socket
// belongs to. A port the program listens on is reachable by every account
// of the machine; what it serves must go to its own user only, so the proxy
// asks this about each connection it accepts, and the start-up clean-up
// about a listener it finds at the proxy's address.
//
//   auto owners = platform::make_local_socket_owners();
//   // The browser's socket of a connection we accepted: its local end is
//   // our remote one and the other way round.
//   auto owner = owners->connection_owner(accepted.remote_endpoint(), accepted.local_endpoint());
//   if (!owner || !*owner || **owner != owners->current_user()) close_at_once(accepted);
//
// Linux: the socket's owner uid (the account that made it), asked for the
// exact address pair with an INET_DIAG request over NETLINK_SOCK_DIAG, and
// read from /proc/net/tcp and /proc/net/tcp6 where the kernel gives no
// answer. Windows: the owning process of the socket from GetExtendedTcpTable
// (TCP_TABLE_OWNER_PID_ALL), and that process's user SID. Each question is
// one look-up in the OS's table and blocks as long as that takes (no
// network): tens of microseconds over sock_diag, but tens of milliseconds
// when the whole /proc table is read (a peer that has gone, on a machine
// with many sockets) and in proportion to the machine's connections for
// the Windows table, so the proxy asks on a thread of its own, never on a
// loop that other work shares. Any thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>

#include "util/result.h"

namespace quorvel::platform {

// An account in the OS's own terms: the uid in decimal on Linux ("1000"),
// the user's SID in its text form on Windows ("S-1-5-21-...").
struct SocketOwner {
  std::string account;
  bool operator==(const SocketOwner&) const = default;
};

class LocalSocketOwners {
 public:
  virtual ~LocalSocketOwners() = default;

  // The account this program runs as.
  virtual SocketOwner current_user() = 0;
  // The owner of the TCP socket whose own end is `local` and whose peer is
  // `remote`. Nothing: there is no such socket (it has gone already). An
  // error: the OS's table could not be read.
  virtual Result<std::optional<SocketOwner>> connection_owner(const boost::asio::ip::tcp::endpoint& local,
                                                              const boost::asio::ip::tcp::endpoint& remote) = 0;
  // The owner of the socket listening where a connection to `local` would
  // go (one bound to exactly that address, or to the wildcard address of
  // its port). Nothing: no one listens there.
  virtual Result<std::optional<SocketOwner>> listener_owner(const boost::asio::ip::tcp::endpoint& local) = 0;
};

// This platform's.
std::shared_ptr<LocalSocketOwners> make_local_socket_owners();

// True when the peer of a connection we accepted (`ours`: our end,
// `theirs`: the peer's) belongs to our own user. An owner that cannot be
// told counts as someone else's.
bool peer_is_current_user(LocalSocketOwners& owners, const boost::asio::ip::tcp::endpoint& ours,
                          const boost::asio::ip::tcp::endpoint& theirs, SocketOwner* found = nullptr);

}  // namespace quorvel::platform
