/*
 * Runs one WireGuard peer. Tunnel's public calls read the clock once and pass that instant to
 * State. State holds the identity, handshake, cookie MACs, timers, up to three keypairs (current,
 * previous and an unconfirmed next) and a queue of IP packets waiting for a session. Outbound
 * packets go through encapsulate to seal, or to the queue plus an initiation. Inbound datagrams go
 * through decapsulate, which dispatches on the type word to the handshake, cookie or transport
 * handlers. The deferred calls split transport crypto out: the tunnel fills a SealJob or OpenJob,
 * TransportCipher does the AEAD, and finish_decapsulate applies the results. update_timers must be
 * called periodically to retransmit, give up, rekey, send keepalives and wipe keys.
 */
#include "tunnel/wireguard/tunnel.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "tunnel/wireguard/constants.h"
#include "tunnel/wireguard/cookie.h"
#include "tunnel/wireguard/crypto.h"
#include "tunnel/wireguard/handshake.h"
#include "tunnel/wireguard/keypair.h"
#include "tunnel/wireguard/messages.h"
#include "tunnel/wireguard/packet_queue.h"
#include "tunnel/wireguard/timers.h"
#include "util/clock.h"
#include "util/log.h"

namespace quorvel::wireguard {
namespace {

const log::Logger kLog{"quorvel_client_lib::tunnel::wireguard"};

// The default result, returned wherever a call has nothing to send or deliver.
TunnResult done() { return {}; }
TunnResult err(WireGuardError e) { return {ResultKind::Err, {}, e}; }
// The caller's buffer already holds the datagram; the result names its first `size` bytes.
TunnResult to_network(std::span<std::uint8_t> out, std::size_t size) {
  return {ResultKind::WriteToNetwork, out.first(size), {}};
}

// Half-open ranges: a at 100 with size 10 and b at 110 do not overlap, because 110 < 110 is false.
bool overlaps(const void* a, std::size_t a_size, const void* b, std::size_t b_size) {
  const auto pa = reinterpret_cast<std::uintptr_t>(a);
  const auto pb = reinterpret_cast<std::uintptr_t>(b);
  return pa < pb + b_size && pb < pa + a_size;
}

// Rounds up to the next multiple of kPaddingMultiple; 0 stays 0, so a keepalive carries no
// padding.
std::size_t padded_size(std::size_t size) {
  return (size + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
}

// Network byte order, for the IP length fields.
std::uint16_t get_be16(const std::uint8_t* at) { return static_cast<std::uint16_t>((at[0] << 8) | at[1]); }

// The modulus over max + 1 makes the jitter range from 0 up to and including
// kRekeyTimeoutJitterMax, in microseconds.
Duration retransmit_jitter() {
  std::uint8_t bytes[4];
  random_bytes(bytes);
  const std::uint32_t r = get_u32(bytes);
  const auto max = std::chrono::duration_cast<std::chrono::microseconds>(kRekeyTimeoutJitterMax).count();
  return std::chrono::microseconds(r % (max + 1));
}

}  // namespace

// Values outside the enumerators fall through to "Unknown".
std::string_view error_name(WireGuardError error) {
  switch (error) {
    case WireGuardError::DestinationBufferTooSmall: return "DestinationBufferTooSmall";
    case WireGuardError::IncorrectPacketLength: return "IncorrectPacketLength";
    case WireGuardError::UnexpectedPacket: return "UnexpectedPacket";
    case WireGuardError::WrongPacketType: return "WrongPacketType";
    case WireGuardError::WrongIndex: return "WrongIndex";
    case WireGuardError::WrongKey: return "WrongKey";
    case WireGuardError::InvalidTai64nTimestamp: return "InvalidTai64nTimestamp";
    case WireGuardError::WrongTai64nTimestamp: return "WrongTai64nTimestamp";
    case WireGuardError::InvalidMac: return "InvalidMac";
    case WireGuardError::InvalidAeadTag: return "InvalidAeadTag";
    case WireGuardError::InvalidCounter: return "InvalidCounter";
    case WireGuardError::DuplicateCounter: return "DuplicateCounter";
    case WireGuardError::InvalidPacket: return "InvalidPacket";
    case WireGuardError::NoCurrentSession: return "NoCurrentSession";
    case WireGuardError::ConnectionExpired: return "ConnectionExpired";
    case WireGuardError::UnderLoad: return "UnderLoad";
    case WireGuardError::HandshakeFlood: return "HandshakeFlood";
  }
  return "Unknown";
}

// Members initialise in declaration order, so identity is constructed before handshake is given
// it. index_base keeps the caller's 24-bit index in the top bits and leaves the low byte for
// index_counter.
struct Tunnel::State {
  State(std::shared_ptr<const Clock> c, const Key& peer_public_key, std::uint32_t index)
      : clock(std::move(c)), handshake(identity), macs(peer_public_key), index_base(index << 8) {}

  std::shared_ptr<const Clock> clock;
  Identity identity;
  Handshake handshake;
  MacWriter macs;
  Timers timers;
  std::unique_ptr<Keypair> current;
  std::unique_ptr<Keypair> previous;
  std::unique_ptr<Keypair> next;  // ours as responder, until the initiator's first packet confirms it
  PacketQueue queue{kMaxQueuedPackets};
  // Example: index 0x000123 gives 0x00012300, so the indexes cycle from 0x00012300 to 0x000123ff.
  std::uint32_t index_base;
  std::uint8_t index_counter = 0;
  // Set when a keypair asks for a rekey; only update_timers acts on it.
  bool want_handshake = false;
  // Holds the sealed bytes when they partly overlap the output buffer of a synchronous open.
  std::vector<std::uint8_t> scratch;

  Instant now() const { return clock->now(); }

  std::uint32_t new_index() { return index_base | index_counter++; }

  // Only the current keypair ever sends; previous and next only receive.
  bool can_send(Instant t) const { return current && current->can_send(t); }

  // Writes the initiation with a fresh index, adds the MACs, and starts or continues the attempt's
  // timers.
  TunnResult initiate(std::span<std::uint8_t> out, Instant t, bool first_of_attempt) {
    if (out.size() < kInitiationSize) return err(WireGuardError::DestinationBufferTooSmall);
    std::span<std::uint8_t, kInitiationSize> message(out.data(), kInitiationSize);
    if (!handshake.create_initiation(message, new_index(), tai64n(clock->system_now())))
      return err(WireGuardError::WrongKey);
    macs.write(message, kInitiationMac1Offset, t);
    // Starting an attempt whenever none runs keeps retransmit_due and attempt_expired working,
    // since both need attempt_started_.
    timers.on_initiation_sent(t, first_of_attempt || !timers.attempt_in_progress(), retransmit_jitter());
    return to_network(out, kInitiationSize);
  }

  // Seals `payload` (which may overlap `out`) with the current keypair. With
  // `job`, only the header, counter and padding are written and the
  // encryption is left to the caller.
  TunnResult seal(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out, Instant t,
                  SealJob* job = nullptr) {
    const std::size_t padded = padded_size(payload.size());
    const std::size_t total = kTransportHeaderSize + padded + kTagSize;
    if (out.size() < total) return err(WireGuardError::DestinationBufferTooSmall);
    Keypair& kp = *current;
    std::uint8_t* body = out.data() + kTransportHeaderSize;
    // The payload moves before the header is written, because a payload at the start of `out`
    // would otherwise lose its first bytes to the header.
    if (!payload.empty()) std::memmove(body, payload.data(), payload.size());
    std::memset(body + payload.size(), 0, padded - payload.size());
    // The counter is consumed before sealing, so a failed seal skips that counter rather than
    // reusing it.
    const std::uint64_t counter = kp.next_send_counter();
    put_type(out.data(), kMessageTransport);
    put_u32(out.data() + 4, kp.remote_index());
    put_u64(out.data() + 8, counter);
    // Deferred: body spans the padded plaintext plus room for the tag, and TransportCipher seals
    // it in place.
    if (job != nullptr) {
      job->key = kp.send_key;
      job->counter = counter;
      job->body = std::span<std::uint8_t>(body, padded + kTagSize);
    } else if (!kp.sender.seal(counter, ByteSpan(body, padded), {}, body)) {
      return err(WireGuardError::InvalidPacket);
    }
    // A keepalive counts as a send but does not expect an answer, so the silence clocks do not
    // start.
    if (payload.empty()) {
      timers.on_any_sent(t);
    } else {
      timers.on_data_sent(t);
    }
    if (kp.wants_rekey_after_send(t)) want_handshake = true;
    TunnResult sent = to_network(out, total);
    // carried reports how many caller bytes went out; it excludes padding and header.
    sent.carried = payload.size();
    return sent;
  }

  // Returns done() when the queue is empty or no session can send, so callers can loop until
  // done() comes back.
  TunnResult flush_one(std::span<std::uint8_t> out, Instant t) {
    auto packet = queue.front();
    if (!packet || !can_send(t)) return done();
    const std::size_t total = kTransportHeaderSize + padded_size(packet->size()) + kTagSize;
    if (out.size() < total) {
      // Dropped, or it would block every packet queued behind it.
      queue.pop();
      return err(WireGuardError::DestinationBufferTooSmall);
    }
    TunnResult r = seal(*packet, out, t);
    queue.pop();
    return r;
  }

  // Search order is current, previous, next.
  Keypair* find_keypair(std::uint32_t local_index) {
    for (Keypair* kp : {current.get(), previous.get(), next.get()}) {
      if (kp != nullptr && kp->local_index() == local_index) return kp;
    }
    return nullptr;
  }

  // The old previous keypair is destroyed here. The old current stays receivable for datagrams
  // still in flight under its keys.
  void install_current(std::unique_ptr<Keypair> kp) {
    previous = std::move(current);
    current = std::move(kp);
  }

  // Timers are not touched here; update_timers resets the wipe and attempt clocks after calling
  // this.
  void wipe_all() {
    current.reset();
    previous.reset();
    next.reset();
    handshake.wipe();
    macs.wipe();
    queue.clear();
    want_handshake = false;
  }

  // mac1 is checked before any key work, and the size of `out` before the handshake consumes the
  // initiation.
  TunnResult on_initiation(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out, Instant t) {
    if (!mac1_valid(datagram, kInitiationMac1Offset, identity.own_mac1_key)) return err(WireGuardError::InvalidMac);
    if (out.size() < kResponseSize) return err(WireGuardError::DestinationBufferTooSmall);
    auto checked = handshake.consume_initiation(
        std::span<const std::uint8_t, kInitiationSize>(datagram.data(), kInitiationSize), t);
    if (auto* e = std::get_if<WireGuardError>(&checked)) return err(*e);
    // The answer may overwrite the datagram when the caller shares buffers.
    std::span<std::uint8_t, kResponseSize> message(out.data(), kResponseSize);
    auto keys = handshake.create_response(message, new_index());
    if (!keys) return err(WireGuardError::WrongKey);
    auto kp = std::make_unique<Keypair>();
    const bool made = Keypair::make(*kp, *keys, t);
    // The raw keys are wiped as soon as the Keypair holds them, whether or not keying worked.
    keys->wipe();
    if (!made) return err(WireGuardError::InvalidPacket);
    macs.write(message, kResponseMac1Offset, t);
    // A newer answered initiation replaces any still unconfirmed responder session.
    next = std::move(kp);
    // Not complete for us until the initiator's first packet confirms it:
    // an initiation of our own that crossed this one stays on its
    // retransmit timer, or neither side would ever hold a usable session.
    timers.on_session_derived(t);
    timers.on_any_sent(t);
    kLog.debug("Handshake answered");
    return to_network(out, kResponseSize);
  }

  TunnResult on_response(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out, Instant t) {
    if (!mac1_valid(datagram, kResponseMac1Offset, identity.own_mac1_key)) return err(WireGuardError::InvalidMac);
    // The reply is a keepalive or a queued packet; flush_one checks the larger size a queued
    // packet needs.
    if (out.size() < kTransportMinSize) return err(WireGuardError::DestinationBufferTooSmall);
    auto result =
        handshake.consume_response(std::span<const std::uint8_t, kResponseSize>(datagram.data(), kResponseSize));
    if (auto* e = std::get_if<WireGuardError>(&result)) return err(*e);
    auto& keys = std::get<SessionKeys>(result);
    auto kp = std::make_unique<Keypair>();
    const bool made = Keypair::make(*kp, keys, t);
    keys.wipe();
    if (!made) return err(WireGuardError::InvalidPacket);
    // A session we answered but the peer has not used yet may already be the
    // peer's current one (crossing handshakes): keep it receivable as the
    // previous session rather than the older current one.
    if (next) {
      // Example: current A, answered next B, and our own response giving C leave current C and
      // previous B; A is dropped.
      previous = std::move(next);
      current = std::move(kp);
    } else {
      install_current(std::move(kp));
    }
    timers.on_handshake_complete(t);
    timers.on_authenticated_received(t);
    // The peer answered, so any pending rekey request is met.
    want_handshake = false;
    kLog.debug("Handshake completed");
    // The initiator speaks first on a new session: queued data, else a keepalive.
    if (!queue.empty()) return flush_one(out, t);
    return seal({}, out, t);
  }

  TunnResult on_cookie_reply(std::span<const std::uint8_t> datagram, Instant t) {
    const std::uint32_t index = get_u32(datagram.data() + 4);
    const auto pending = handshake.pending_initiation_index();
    // A cookie may answer our initiation or our response; the index has to match one of the two.
    const bool for_response = next && next->local_index() == index;
    if (!(pending && *pending == index) && !for_response) return err(WireGuardError::WrongIndex);
    if (!macs.consume_reply(datagram, t)) return err(WireGuardError::InvalidAeadTag);
    // The next retransmit carries mac2; nothing to send now.
    return done();
  }

  // The checks of a transport datagram that need no key. On success `job`
  // holds what the decryption needs.
  std::optional<TunnResult> check_transport(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out,
                                            Instant t, OpenJob& job) {
    // Transport layout: type word at 0, receiver index at 4, counter at 8; callers have checked
    // the size against kTransportMinSize.
    const std::uint32_t index = get_u32(datagram.data() + 4);
    const std::uint64_t counter = get_u64(datagram.data() + 8);
    Keypair* kp = find_keypair(index);
    // No session at all reads as NoCurrentSession, while an unknown index next to a session reads
    // as WrongIndex.
    if (kp == nullptr) return err(current || next ? WireGuardError::WrongIndex : WireGuardError::NoCurrentSession);
    if (kp->expired(t)) return err(WireGuardError::ConnectionExpired);
    if (counter >= kRejectAfterMessages) return err(WireGuardError::InvalidCounter);
    // Only checked here. The counter is recorded after decryption, so a datagram that fails
    // authentication leaves the window unchanged.
    if (!kp->replay.may_accept(counter)) return err(WireGuardError::DuplicateCounter);
    auto sealed = datagram.subspan(kTransportHeaderSize);
    const std::size_t plain_size = sealed.size() - kTagSize;
    if (out.size() < plain_size) return err(WireGuardError::DestinationBufferTooSmall);
    job.key = kp->receive_key;
    job.counter = counter;
    job.index = index;
    job.sealed = sealed;
    job.out = out;
    job.opened = false;
    // finish_decapsulate uses this instant instead of reading the clock again.
    job.checked_at = t;
    return std::nullopt;
  }

  TunnResult on_transport(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out, Instant t) {
    OpenJob job;
    if (auto failed = check_transport(datagram, out, t, job)) return *failed;
    // With no key in the job, finish_transport skips its stale-key comparison, which only matters
    // for deferred opens.
    job.key.reset();
    auto sealed = job.sealed;
    const std::size_t plain_size = sealed.size() - kTagSize;
    // An open exactly in place is passed through; any other overlap is decrypted from a copy in
    // scratch.
    if (sealed.data() != out.data() && overlaps(sealed.data(), sealed.size(), out.data(), plain_size)) {
      scratch.assign(sealed.begin(), sealed.end());
      sealed = scratch;
    }
    // Nothing between the checks and here changes the keypairs, so the lookup finds the same
    // keypair.
    Keypair* kp = find_keypair(job.index);
    job.opened = kp->receiver.open(job.counter, sealed, {}, out.data());
    job.out = out;
    return finish_transport(job, t);
  }

  // What follows the decryption, in arrival order: the replay window, the
  // session the datagram confirms, the timers, and the inner packet.
  TunnResult finish_transport(const OpenJob& job, Instant t) {
    Keypair* kp = find_keypair(job.index);
    // The session may have been wiped or replaced while the datagram was
    // being decrypted elsewhere.
    if (kp == nullptr || (job.key && kp->receive_key != job.key)) return err(WireGuardError::ConnectionExpired);
    // A stale session reports ConnectionExpired before a failed tag is reported.
    if (!job.opened) return err(WireGuardError::InvalidAeadTag);
    // Checked again: an earlier datagram of the same batch may have carried
    // the same counter.
    if (!kp->replay.may_accept(job.counter)) return err(WireGuardError::DuplicateCounter);
    kp->replay.accept(job.counter);
    // The initiator's first authenticated packet on our responder session makes it current, and
    // the old current becomes previous.
    if (kp == next.get()) {
      install_current(std::move(next));
      timers.on_handshake_complete(t);
      kLog.debug("Session confirmed");
    }
    timers.on_authenticated_received(t);
    // wants_rekey_after_receive is only true for the initiator, and a running attempt suppresses
    // it.
    if (kp == current.get() && kp->wants_rekey_after_receive(t) && !timers.attempt_in_progress())
      want_handshake = true;

    const std::size_t plain_size = job.sealed.size() - kTagSize;
    std::span<std::uint8_t> out = job.out.first(plain_size);
    if (plain_size == 0) {
      // A keepalive. It may be what confirmed our session: send what waited.
      return flush_one(job.out, t);
    }
    // IPv4 total length (bytes 2 and 3) includes the header. Example: plain_size 64 with total 52
    // delivers 52 bytes and drops the padding. IPv6 payload length (bytes 4 and 5) excludes the
    // 40-byte header.
    const std::uint8_t version = out[0] >> 4;
    if (version == 4 && plain_size >= 20) {
      const std::size_t total = get_be16(out.data() + 2);
      if (total >= 20 && total <= plain_size) {
        timers.on_data_received(t);
        return {ResultKind::WriteToTunnelV4, out.first(total), {}};
      }
    } else if (version == 6 && plain_size >= 40) {
      const std::size_t total = 40 + std::size_t{get_be16(out.data() + 4)};
      if (total <= plain_size) {
        timers.on_data_received(t);
        return {ResultKind::WriteToTunnelV6, out.first(total), {}};
      }
    }
    // By this point the counter is recorded and the peer counted as heard, even though nothing is
    // delivered.
    return err(WireGuardError::InvalidPacket);
  }
};

Result<std::unique_ptr<Tunnel>> Tunnel::create(const Key& private_key, const Key& peer_public_key,
                                               std::uint32_t index, std::shared_ptr<const Clock> clock) {
  if (!clock) return AppError::tunnel("No clock for the WireGuard tunnel");
  // The low 8 bits of every local index come from index_counter, so only 24 bits remain for the
  // caller's index.
  if (index > 0x00ffffffu) return AppError::tunnel("WireGuard index out of range");
  auto state = std::make_unique<State>(std::move(clock), peer_public_key, index);
  if (!Identity::make(state->identity, private_key, peer_public_key))
    return AppError::tunnel("Invalid WireGuard peer public key");
  // A random starting byte varies the first index.
  std::uint8_t start[1];
  random_bytes(start);
  state->index_counter = start[0];
  return std::unique_ptr<Tunnel>(new Tunnel(std::move(state)));
}

Tunnel::Tunnel(std::unique_ptr<State> state) : state_(std::move(state)) {}
Tunnel::~Tunnel() = default;

bool Tunnel::has_session() const { return state_->can_send(state_->now()); }

bool Tunnel::peer_unanswered() const { return state_->timers.peer_unanswered(state_->now()); }

TunnResult Tunnel::format_handshake_initiation(std::span<std::uint8_t> out, bool force_resend) {
  State& s = *state_;
  const Instant t = s.now();
  // force_resend bypasses the one-per-REKEY_TIMEOUT limit. Whether this starts a new attempt
  // depends only on whether one is running.
  if (!force_resend && s.timers.initiation_recent(t)) return done();
  return s.initiate(out, t, !s.timers.attempt_in_progress());
}

TunnResult Tunnel::encapsulate(std::span<const std::uint8_t> ip_packet, std::span<std::uint8_t> out) {
  State& s = *state_;
  const Instant t = s.now();
  if (s.can_send(t)) {
    // With an empty queue the packet goes straight out, preserving order.
    if (s.queue.empty()) return s.seal(ip_packet, out, t);
    // Packets held during the handshake still wait; a new one must not
    // overtake them. It joins the back and the oldest goes out; the caller
    // empties the rest through decapsulate({}) once the session is up.
    if (!ip_packet.empty()) {
      s.queue.push(ip_packet);
      s.timers.on_data_queued(t);
    }
    return s.flush_one(out, t);
  }
  // No session: the packet waits, and a full queue drops its oldest packet.
  if (!ip_packet.empty()) {
    s.queue.push(ip_packet);
    s.timers.on_data_queued(t);
  }
  // At most one initiation per REKEY_TIMEOUT; the timers start it later.
  if (s.timers.attempt_in_progress() || s.timers.initiation_recent(t)) return done();
  return s.initiate(out, t, true);
}

TunnResult Tunnel::decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out) {
  State& s = *state_;
  const Instant t = s.now();
  // An empty datagram asks for one queued packet; the caller repeats until done() returns.
  if (datagram.empty()) return s.flush_one(out, t);
  if (datagram.size() < 4) return err(WireGuardError::IncorrectPacketLength);
  // The whole 32-bit word is compared, so nonzero reserved bytes give WrongPacketType.
  const std::uint32_t type = get_u32(datagram.data());
  switch (type) {
    case kMessageInitiation:
      // Handshake and cookie messages must have their exact sizes.
      if (datagram.size() != kInitiationSize) return err(WireGuardError::IncorrectPacketLength);
      return s.on_initiation(datagram, out, t);
    case kMessageResponse:
      if (datagram.size() != kResponseSize) return err(WireGuardError::IncorrectPacketLength);
      return s.on_response(datagram, out, t);
    case kMessageCookieReply:
      if (datagram.size() != kCookieReplySize) return err(WireGuardError::IncorrectPacketLength);
      return s.on_cookie_reply(datagram, t);
    case kMessageTransport:
      if (datagram.size() < kTransportMinSize) return err(WireGuardError::IncorrectPacketLength);
      return s.on_transport(datagram, out, t);
    default:
      return err(WireGuardError::WrongPacketType);
  }
}

TunnResult Tunnel::encapsulate_deferred(std::span<const std::uint8_t> ip_packet, std::span<std::uint8_t> out,
                                        SealJob& job) {
  // A job that still has no key after the call means the result was completed synchronously; with
  // a key, the caller must run TransportCipher::seal before sending.
  job.key.reset();
  State& s = *state_;
  const Instant t = s.now();
  if (s.can_send(t) && s.queue.empty()) return s.seal(ip_packet, out, t, &job);
  return encapsulate(ip_packet, out);
}

TunnResult Tunnel::decapsulate_deferred(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out,
                                        OpenJob& job) {
  job.key.reset();
  // Handshake, cookie and short datagrams go through the synchronous path.
  if (datagram.size() < kTransportMinSize || get_u32(datagram.data()) != kMessageTransport) {
    return decapsulate(datagram, out);
  }
  const auto sealed = datagram.subspan(kTransportHeaderSize);
  // Partial overlap needs the scratch copy, which only the synchronous path makes.
  if (sealed.data() != out.data() && overlaps(sealed.data(), sealed.size(), out.data(), out.size())) {
    return decapsulate(datagram, out);
  }
  State& s = *state_;
  if (auto failed = s.check_transport(datagram, out, s.now(), job)) {
    // Clearing the key tells the caller not to run the cipher. On success the caller must run
    // TransportCipher::open and then finish_decapsulate.
    job.key.reset();
    return *failed;
  }
  return done();
}

TunnResult Tunnel::finish_decapsulate(const OpenJob& job) {
  // The time of the checks, microseconds ago: one clock read per datagram.
  return state_->finish_transport(job, job.checked_at);
}

// Keeps its AEAD context keyed by the last key id. The id is zeroed before rekeying so that a
// failed set_key never matches a later job with the same key.
bool TransportCipher::seal(const SealJob& job) {
  if (!job.key || job.body.size() < kTagSize) return false;
  if (seal_id_ != job.key->id) {
    seal_id_ = 0;
    if (!seal_ctx_.set_key(job.key->bytes, AeadContext::Direction::Seal)) return false;
    seal_id_ = job.key->id;
  }
  // body holds the padded plaintext followed by space for the 16-byte tag, which seal writes in
  // place.
  const std::size_t plain = job.body.size() - kTagSize;
  return seal_ctx_.seal(job.counter, ByteSpan(job.body.data(), plain), {}, job.body.data());
}

void TransportCipher::open(OpenJob& job) {
  // Every early return leaves opened false, so finish_transport reports InvalidAeadTag.
  job.opened = false;
  if (!job.key || job.sealed.size() < kTagSize) return;
  if (open_id_ != job.key->id) {
    open_id_ = 0;
    if (!open_ctx_.set_key(job.key->bytes, AeadContext::Direction::Open)) return;
    open_id_ = job.key->id;
  }
  job.opened = open_ctx_.open(job.counter, job.sealed, {}, job.out.data());
}

// Takes at most one action per call, in priority order: wipe, expiry, give-up or retransmit, a new
// handshake, queued data, then a keepalive.
TunnResult Tunnel::update_timers(std::span<std::uint8_t> out) {
  State& s = *state_;
  const Instant t = s.now();
  if (s.timers.wipe_due(t)) {
    s.wipe_all();
    s.timers.on_wiped();
    s.timers.on_attempt_abandoned();
    kLog.debug("Session keys wiped");
    return done();
  }
  for (auto* kp : {&s.current, &s.previous, &s.next}) {
    // Expired keypairs are dropped here, even when no datagram comes to find them.
    if (*kp && (*kp)->expired(t)) kp->reset();
  }
  if (s.timers.attempt_in_progress()) {
    // Giving up drops the queued packets and the silence clock, but not the unanswered clock
    // behind peer_unanswered.
    if (s.timers.attempt_expired(t)) {
      s.handshake.wipe();
      s.timers.on_attempt_abandoned();
      s.queue.clear();
      s.want_handshake = false;
      s.timers.clear_silence();
      kLog.debug("Handshake given up");
      return err(WireGuardError::ConnectionExpired);
    }
    if (s.timers.retransmit_due(t)) return s.initiate(out, t, false);
  } else if (!s.timers.initiation_recent(t)) {
    if (s.want_handshake || s.timers.handshake_after_silence_due(t)) {
      s.want_handshake = false;
      s.timers.clear_silence();
      return s.initiate(out, t, true);
    }
    // Queued packets with no usable session start an attempt without waiting for the silence
    // deadline.
    if (!s.queue.empty() && !s.can_send(t)) return s.initiate(out, t, true);
  }
  if (!s.queue.empty() && s.can_send(t)) return s.flush_one(out, t);
  if (s.timers.keepalive_due(t) && s.can_send(t)) return s.seal({}, out, t);
  return done();
}

Key public_key_from_private(const Key& private_key) { return x25519_public_key(private_key); }

Key generate_private_key() {
  Key key;
  random_bytes(key);
  // X25519 clamping: clear the low 3 bits, clear the top bit and set bit 254.
  key[0] &= 248;
  key[31] &= 127;
  key[31] |= 64;
  return key;
}

}  // namespace quorvel::wireguard
