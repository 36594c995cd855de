// Keypair: the transport keys of one finished handshake, with the send
// counter, the replay window of received counters and the two indexes that
// name the session on the wire.
//
//   Keypair kp(keys, now);
//   if (kp.can_send(now)) { auto counter = kp.next_send_counter(); kp.sender.seal(counter, ...); }
#pragma once

#include <cstdint>
#include <memory>

#include "tunnel/wireguard/constants.h"
#include "tunnel/wireguard/crypto.h"
#include "tunnel/wireguard/replay_window.h"
#include "tunnel/wireguard/timers.h"
#include "tunnel/wireguard/tunnel.h"

namespace quorvel::wireguard {

// What a finished handshake hands over. The caller wipes it after use.
struct SessionKeys {
  Bytes32 send{};
  Bytes32 receive{};
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  bool initiator = false;
  void wipe() {
    secure_zero(send);
    secure_zero(receive);
  }
};

class Keypair {
 public:
  // Fails only when the cipher cannot be keyed (a broken installation).
  static bool make(Keypair& into, const SessionKeys& keys, Instant now);

  Keypair() = default;
  Keypair(const Keypair&) = delete;
  Keypair& operator=(const Keypair&) = delete;

  bool expired(Instant now) const { return now - created_ >= kRejectAfterTime; }
  bool can_send(Instant now) const { return !expired(now) && send_counter_ < kRejectAfterMessages; }
  // The initiator of this session rekeys it on age; either side on counter.
  bool wants_rekey_after_send(Instant now) const {
    return send_counter_ >= kRekeyAfterMessages || (initiator_ && now - created_ >= kRekeyAfterTime);
  }
  bool wants_rekey_after_receive(Instant now) const { return initiator_ && now - created_ >= kRekeyOnReceiveAge; }
  std::uint64_t next_send_counter() { return send_counter_++; }

  std::uint32_t local_index() const { return local_index_; }
  std::uint32_t remote_index() const { return remote_index_; }
  bool initiator() const { return initiator_; }
  Instant created() const { return created_; }

  AeadContext sender;
  AeadContext receiver;
  // The same keys for cipher work on other threads.
  std::shared_ptr<const TransportKey> send_key;
  std::shared_ptr<const TransportKey> receive_key;
  ReplayWindow replay;

 private:
  std::uint64_t send_counter_ = 0;
  std::uint32_t local_index_ = 0;
  std::uint32_t remote_index_ = 0;
  bool initiator_ = false;
  Instant created_{};
};

}  // namespace quorvel::wireguard
