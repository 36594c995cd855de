#include "platform/local_socket_owner.h"

namespace quorvel::platform {

bool peer_is_current_user(LocalSocketOwners& owners, const boost::asio::ip::tcp::endpoint& ours,
                          const boost::asio::ip::tcp::endpoint& theirs, SocketOwner* found) {
  // The peer's socket has our end as its remote one.
  auto owner = owners.connection_owner(theirs, ours);
  if (!owner || !*owner) {
    if (found) found->account.clear();
    return false;
  }
  if (found) *found = **owner;
  return **owner == owners.current_user();
}

}  // namespace quorvel::platform
