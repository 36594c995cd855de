// MAC1/MAC2 of handshake messages and cookie replies.
//
// MacWriter is the sending side towards one peer: it writes mac1 (keyed by
// the peer's public key) and, while a cookie from the peer is fresh, mac2;
// and it takes in the peer's cookie replies. mac1_valid checks mac1 of a
// message addressed to us. CookieGenerator is the side under load: it hands
// out cookies bound to the sender's address and checks mac2 against them.
//
//   MacWriter macs(peer_public_key);
//   macs.write(message, kInitiationMac1Offset, now);
//   ...
//   if (!mac1_valid(received, kInitiationMac1Offset, own_mac1_key)) drop();
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tunnel/wireguard/crypto.h"
#include "tunnel/wireguard/timers.h"

namespace quorvel::wireguard {

// HASH(label || public key): the mac1 key and the cookie encryption key
// belonging to a public key.
Hash mac1_key_for(const Bytes32& public_key);
Hash cookie_key_for(const Bytes32& public_key);

// True when the 16 bytes at mac1_offset are the mac1 of the bytes before them.
bool mac1_valid(std::span<const std::uint8_t> message, std::size_t mac1_offset, const Hash& mac1_key);

class MacWriter {
 public:
  explicit MacWriter(const Bytes32& peer_public_key);
  ~MacWriter();

  // Fills mac1 and mac2 (zero without a fresh cookie) of a message whose
  // mac1 sits at mac1_offset and mac2 right after it.
  void write(std::span<std::uint8_t> message, std::size_t mac1_offset, Instant now);

  // Takes a 64-byte cookie reply answering our last message. False when it
  // does not decrypt with our last mac1.
  bool consume_reply(std::span<const std::uint8_t> reply, Instant now);

  bool has_fresh_cookie(Instant now) const;
  void wipe();

 private:
  Hash mac1_key_;
  Hash cookie_key_;
  std::optional<Mac> last_mac1_;
  Mac cookie_{};
  std::optional<Instant> cookie_received_;
};

class CookieGenerator {
 public:
  explicit CookieGenerator(const Bytes32& own_public_key);
  ~CookieGenerator();

  // The cookie of a sender address (address and port bytes in any fixed
  // form); the secret behind it changes every COOKIE_REFRESH_TIME.
  Mac cookie_for(std::span<const std::uint8_t> source, Instant now);
  // True when mac2 (at mac2_offset) is keyed with the sender's cookie.
  bool mac2_valid(std::span<const std::uint8_t> message, std::size_t mac2_offset,
                  std::span<const std::uint8_t> source, Instant now);
  // A cookie reply to a message with sender index `receiver_index` and mac1.
  void write_reply(std::span<std::uint8_t, kCookieReplySize> out, std::uint32_t receiver_index, const Mac& mac1,
                   std::span<const std::uint8_t> source, Instant now);

 private:
  void refresh(Instant now);
  Hash cookie_key_;
  Bytes32 secret_{};
  std::optional<Instant> secret_made_;
};

}  // namespace quorvel::wireguard
