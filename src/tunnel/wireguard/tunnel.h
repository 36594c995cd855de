// Tunnel: the WireGuard protocol state for one peer (Noise IK handshake,
// cookie replies, transport keys, replay protection and the protocol timers).
//
// The object does no I/O. Every operation writes into a caller buffer and
// says what to do with the bytes it wrote:
//
//   auto created = wireguard::Tunnel::create(private_key, relay_key, 0, clock);
//   if (!created) return created.error();
//   wireguard::Tunnel& tunnel = **created;
//   std::array<std::uint8_t, 65536> out;
//   auto r = tunnel.format_handshake_initiation(out, false);
//   if (r.kind == wireguard::ResultKind::WriteToNetwork) udp.send(r.packet);
//   ...
//   r = tunnel.decapsulate(datagram, out);
//   switch (r.kind) {
//     case ResultKind::WriteToNetwork:            // handshake answer or queued data:
//       udp.send(r.packet);                       // send it, then flush the queue with
//       while ((r = tunnel.decapsulate({}, out)).kind == ResultKind::WriteToNetwork)
//         udp.send(r.packet);
//       break;
//     case ResultKind::WriteToTunnelV4:
//     case ResultKind::WriteToTunnelV6: tun.write(r.packet); break;
//     case ResultKind::Err: log(error_name(r.error)); break;
//     case ResultKind::Done: break;
//   }
//
// Either side may start the handshake: the same object answers an initiation
// from its peer, so two Tunnel objects can talk to each other directly.
// Call update_timers about every 250 ms; it yields retransmitted
// initiations, keepalives, rekeys and queued packets. A Tunnel is not
// thread-safe: one task drives it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "tunnel/wireguard/crypto.h"
#include "util/result.h"

namespace quorvel {
class Clock;
}

namespace quorvel::wireguard {

using Key = std::array<std::uint8_t, 32>;

enum class WireGuardError {
  DestinationBufferTooSmall,
  IncorrectPacketLength,
  UnexpectedPacket,
  WrongPacketType,
  WrongIndex,
  WrongKey,
  InvalidTai64nTimestamp,
  WrongTai64nTimestamp,
  InvalidMac,
  InvalidAeadTag,
  InvalidCounter,
  DuplicateCounter,
  InvalidPacket,
  NoCurrentSession,
  ConnectionExpired,
  UnderLoad,
  HandshakeFlood,
};

// The error's name as the packet loop logs it ("InvalidAeadTag", ...).
std::string_view error_name(WireGuardError error);

enum class ResultKind { Done, Err, WriteToNetwork, WriteToTunnelV4, WriteToTunnelV6 };

struct TunnResult {
  ResultKind kind = ResultKind::Done;
  // The bytes written into the caller's buffer (empty unless kind is a Write*).
  std::span<std::uint8_t> packet;
  WireGuardError error{};
  // On WriteToNetwork: the size of the IP packet the datagram carries, 0 for
  // handshake messages and keepalives. A packet held while no session could
  // carry it leaves later, from whichever call sends it (encapsulate,
  // decapsulate, update_timers), and that datagram reports it.
  std::size_t carried = 0;
};

// A transport key handed to another thread for the cipher work of a batch.
// `id` is unique per key for the life of the process, so a thread that keys
// a cipher context once can tell when it holds another key. Wiped when the
// last holder drops it.
struct TransportKey {
  Bytes32 bytes{};
  std::uint64_t id = 0;
  TransportKey() = default;
  TransportKey(const TransportKey&) = delete;
  TransportKey& operator=(const TransportKey&) = delete;
  ~TransportKey() { secure_zero(bytes); }
};

// A datagram whose header, counter and padding are written but whose body
// is not yet encrypted. An empty `key` means nothing is left to do.
struct SealJob {
  std::shared_ptr<const TransportKey> key;
  std::uint64_t counter = 0;
  std::span<std::uint8_t> body;  // padded plaintext, sealed in place; room for the tag follows
};

// A transport datagram that passed every check that needs no key, waiting
// to be decrypted. An empty `key` means the datagram was handled already.
struct OpenJob {
  std::shared_ptr<const TransportKey> key;
  std::uint64_t counter = 0;
  std::uint32_t index = 0;
  std::span<const std::uint8_t> sealed;  // ciphertext || tag
  std::span<std::uint8_t> out;           // the caller's buffer; the plaintext goes at its start
  bool opened = false;                   // set by the cipher work: the tag verified
  std::chrono::steady_clock::time_point checked_at{};  // when the checks ran: the time the timers get
};

// The cipher work of sealing and opening, on any thread: one per thread,
// it keeps a cipher context keyed with the last key it saw.
class TransportCipher {
 public:
  bool seal(const SealJob& job);
  void open(OpenJob& job);

 private:
  AeadContext seal_ctx_;
  AeadContext open_ctx_;
  std::uint64_t seal_id_ = 0;
  std::uint64_t open_id_ = 0;
};

class Tunnel {
 public:
  // No preshared key, no persistent keepalive, no rate limiter. `index`
  // picks the local index space: this object's session indexes are
  // (index << 8) | n. Fails when a key is not a usable X25519 key.
  static Result<std::unique_ptr<Tunnel>> create(const Key& private_key, const Key& peer_public_key,
                                                std::uint32_t index, std::shared_ptr<const Clock> clock);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // A fresh handshake initiation (148 bytes). Without `force_resend` it
  // yields Done while the last initiation went out less than REKEY_TIMEOUT
  // ago.
  TunnResult format_handshake_initiation(std::span<std::uint8_t> out, bool force_resend);

  // Encrypts one IP packet into a transport datagram (16-byte header, the
  // packet padded to a multiple of 16, 16-byte tag: `out` needs
  // ip_packet.size() + 47 bytes). Without a usable session the packet is
  // queued and a handshake initiation may be yielded instead. An empty
  // packet makes a keepalive. `ip_packet` and `out` may overlap.
  TunnResult encapsulate(std::span<const std::uint8_t> ip_packet, std::span<std::uint8_t> out);

  // encapsulate() with the encryption left out: when `job.key` is set on a
  // WriteToNetwork result, the datagram is complete only once
  // TransportCipher::seal(job) has run (on any thread, before it is sent).
  // The counter is taken here, so datagrams leave with counters in the
  // order of these calls whatever order they are sealed in.
  TunnResult encapsulate_deferred(std::span<const std::uint8_t> ip_packet, std::span<std::uint8_t> out,
                                  SealJob& job);

  // decapsulate() in two steps around the decryption, for transport data:
  // with `job.key` set (the result is Done), the datagram passed the checks
  // that need no key; run TransportCipher::open(job) on any thread, then
  // finish_decapsulate(job) here, in arrival order. The replay window is
  // updated only in finish_decapsulate, so a counter repeated within a batch
  // is still refused. Without `job.key` the result is final, as from
  // decapsulate(). The datagram must stay in place until finished, and
  // `out` must not overlap it unless the two start at the same byte.
  TunnResult decapsulate_deferred(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out,
                                  OpenJob& job);
  TunnResult finish_decapsulate(const OpenJob& job);

  // Handles one datagram from the peer. After a WriteToNetwork result, call
  // decapsulate again with an empty datagram until it yields Done, to flush
  // packets queued while the handshake ran. `datagram` and `out` may overlap.
  TunnResult decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out);

  // Runs the protocol timers: handshake retransmit and give-up, keepalive,
  // rekey, session expiry and key wiping. Yields at most one datagram per
  // call; ConnectionExpired once when a handshake is given up.
  TunnResult update_timers(std::span<std::uint8_t> out);

  // True once a session with the peer is established and usable for sending.
  bool has_session() const;

  // Data went to the peer (or waits for a session) and nothing
  // authenticated came back within kUnansweredAfter (20 s): the handshake
  // WireGuard starts after that silence went unanswered. False again from
  // the peer's next authenticated packet (a handshake response, data, a
  // keepalive). An idle tunnel is never unanswered.
  bool peer_unanswered() const;

  struct State;

 private:
  explicit Tunnel(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// X25519 multiplication of the base point: the public key of a private key.
Key public_key_from_private(const Key& private_key);

// 32 random bytes clamped for X25519 (what `wg genkey` makes).
Key generate_private_key();

}  // namespace quorvel::wireguard
