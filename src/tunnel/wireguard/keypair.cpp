#include "tunnel/wireguard/keypair.h"

namespace quorvel::wireguard {

bool Keypair::make(Keypair& into, const SessionKeys& keys, Instant now) {
  if (!into.sender.set_key(keys.send, AeadContext::Direction::Seal) ||
      !into.receiver.set_key(keys.receive, AeadContext::Direction::Open))
    return false;
  into.replay = ReplayWindow{};
  into.send_counter_ = 0;
  into.local_index_ = keys.local_index;
  into.remote_index_ = keys.remote_index;
  into.initiator_ = keys.initiator;
  into.created_ = now;
  return true;
}

}  // namespace quorvel::wireguard
