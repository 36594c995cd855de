/*
 * Turns the session keys of a finished handshake into a usable Keypair. It keys the sealing and
 * opening AEAD contexts, wraps each key in a shared TransportKey with its own id for cipher work
 * elsewhere, and resets the counter, the replay window and the indexes and role. It returns false
 * without touching those fields when either context cannot be keyed.
 */
#include "tunnel/wireguard/keypair.h"

#include <atomic>

namespace quorvel::wireguard {

namespace {
// Ids start at 1, so 0 never names a key; TransportCipher relies on 0 meaning that no key is
// loaded.
std::atomic<std::uint64_t> next_key_id{1};

std::shared_ptr<const TransportKey> shared_key(const Bytes32& bytes) {
  auto key = std::make_shared<TransportKey>();
  key->bytes = bytes;
  // Relaxed order is enough because only the uniqueness of each id matters, not its order against
  // other memory.
  key->id = next_key_id.fetch_add(1, std::memory_order_relaxed);
  return key;
}
}  // namespace

bool Keypair::make(Keypair& into, const SessionKeys& keys, Instant now) {
  if (!into.sender.set_key(keys.send, AeadContext::Direction::Seal) ||
      !into.receiver.set_key(keys.receive, AeadContext::Direction::Open))
    return false;
  into.send_key = shared_key(keys.send);
  into.receive_key = shared_key(keys.receive);
  // The target may be a reused Keypair, so the window starts empty and counter 0 of the new
  // session is accepted.
  into.replay = ReplayWindow{};
  into.send_counter_ = 0;
  into.local_index_ = keys.local_index;
  into.remote_index_ = keys.remote_index;
  into.initiator_ = keys.initiator;
  into.created_ = now;
  return true;
}

}  // namespace quorvel::wireguard
