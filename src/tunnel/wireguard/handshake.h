// Handshake: the Noise_IKpsk2 state machine of one peer, both roles, with
// an all-zero preshared key.
//
// As initiator: create_initiation, then consume_response yields the session
// keys. As responder: consume_initiation, then create_response yields them.
// The caller adds mac1/mac2 (cookie.h) after the bytes written here, and
// checks mac1 of received messages before handing them in.
//
//   Handshake hs(identity);
//   hs.create_initiation(message, local_index, tai64n_now(wall));
//   ...
//   auto keys = hs.consume_response(reply);      // WrongIndex, InvalidAeadTag, ...
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "tunnel/wireguard/constants.h"
#include "tunnel/wireguard/crypto.h"
#include "tunnel/wireguard/keypair.h"
#include "tunnel/wireguard/tunnel.h"

namespace quorvel::wireguard {

using Tai64n = std::array<std::uint8_t, kTimestampSize>;

// TAI64N of a wall-clock time: 2^62 + 10 + Unix seconds, then nanoseconds,
// both big-endian.
Tai64n tai64n(std::chrono::system_clock::time_point wall);

// Our static key pair and the peer's public key, with what follows from them.
struct Identity {
  Bytes32 private_key{};
  Bytes32 public_key{};
  Bytes32 peer_public_key{};
  Bytes32 static_shared{};  // DH(our static, peer static)
  Hash own_mac1_key{};      // checks mac1 of messages sent to us
  ~Identity();
  // False when the peer key is a low-order point.
  static bool make(Identity& into, const Key& private_key, const Key& peer_public_key);
};

template <typename T>
using HandshakeResult = std::variant<T, WireGuardError>;

class Handshake {
 public:
  explicit Handshake(const Identity& identity) : id_(identity) {}
  ~Handshake() { wipe(); }
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

  // Writes an initiation (up to mac1) into `out` (kInitiationSize bytes) and
  // waits for its response. A fresh ephemeral key each time. A timestamp not
  // past the last one sent (the wall clock was set back, or has not ticked)
  // is raised just past it: the peer refuses any initiation that is not newer.
  bool create_initiation(std::span<std::uint8_t, kInitiationSize> out, std::uint32_t local_index,
                         const Tai64n& timestamp);
  // The local index of the initiation waiting for a response or cookie.
  std::optional<std::uint32_t> pending_initiation_index() const;
  HandshakeResult<SessionKeys> consume_response(std::span<const std::uint8_t, kResponseSize> message);

  // Checks an initiation from the peer: its static key must be the peer's
  // and its timestamp newer than any accepted before; initiations closer
  // than kMinInitiationInterval are dropped. On success the next step is
  // create_response.
  HandshakeResult<std::monostate> consume_initiation(std::span<const std::uint8_t, kInitiationSize> message,
                                                     Instant now);
  std::optional<SessionKeys> create_response(std::span<std::uint8_t, kResponseSize> out, std::uint32_t local_index);

  // Forgets the running handshake (ephemeral key, chaining key, hash).
  void wipe();

 private:
  enum class Phase { Idle, InitiationSent, InitiationReceived };

  const Identity& id_;
  Phase phase_ = Phase::Idle;
  Bytes32 chaining_key_{};
  Hash hash_{};
  Bytes32 ephemeral_private_{};
  Bytes32 remote_ephemeral_{};
  std::uint32_t local_index_ = 0;
  std::uint32_t remote_index_ = 0;
  std::optional<Tai64n> last_timestamp_;
  std::optional<Tai64n> last_timestamp_sent_;
  std::optional<Instant> last_initiation_received_;
};

}  // namespace quorvel::wireguard
