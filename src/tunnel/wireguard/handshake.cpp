/*
 * Implements the two-message handshake of one peer on top of crypto.h. create_initiation and
 * consume_response form the initiator's path, and consume_initiation and create_response form the
 * responder's. Each step copies the saved chaining key and hash into locals, mixes in message
 * fields with kdf1/kdf2/kdf3 and mix_hash, and seals or opens fields with aead_seal and aead_open.
 * It stores the results only after every check has passed. phase_ gates which call may come next.
 * Failed calls leave the members as they were, except create_initiation, which wipes first. Both
 * final steps turn the chaining key into a pair of transport keys and call wipe(). Identity holds
 * the static values that every step reads.
 */
#include "tunnel/wireguard/handshake.h"

#include <openssl/crypto.h>

#include <cstring>

#include "tunnel/wireguard/messages.h"

namespace quorvel::wireguard {
namespace {

// The starting chaining key and hash that every handshake copies before mixing anything in.
struct InitialState {
  Bytes32 chaining_key;
  Hash hash;
};

const InitialState& initial_state() {
  // The lambda runs once, on first use (a function-local static), so later handshakes reuse the
  // two hashes.
  static const InitialState state = [] {
    InitialState s;
    s.chaining_key = hash({as_bytes(kConstruction)});
    s.hash = hash({s.chaining_key, as_bytes(kIdentifier)});
    return s;
  }();
  return state;
}

// Wipes a set of temporaries when the scope ends.
template <std::size_t N>
struct Wiper {
  // Pointers to locals of the calling function. The destructor zeroes each one on every return
  // path, early failures included.
  std::array<Bytes32*, N> items;
  ~Wiper() {
    for (Bytes32* item : items) secure_zero(*item);
  }
};

// Replaces h with the hash of h followed by data, so the order of calls fixes the final hash.
void mix_hash(Hash& h, ByteSpan data) { h = hash({h, data}); }

// Takes a derived chaining key and key out of the KDF's temporary pair and
// wipes the pair, so no copy of either lingers on the stack.
void take_derived(std::pair<Bytes32, Bytes32>&& derived, Bytes32& chaining_key, Bytes32& key) {
  chaining_key = derived.first;
  key = derived.second;
  secure_zero(derived.first);
  secure_zero(derived.second);
}

// Mixed in through kdf3 where the protocol takes a preshared key. All-zero means no preshared key
// is configured.
const Bytes32 kZeroPresharedKey{};

// The TAI64N timestamp one nanosecond later.
Tai64n next_timestamp(Tai64n t) {
  // Bytes 8 to 11 hold nanoseconds big-endian, and bytes 0 to 7 hold the seconds label.
  std::uint32_t nanos = 0;
  for (int i = 0; i < 4; ++i) nanos = (nanos << 8) | t[8 + i];
  // Going past 999,999,999 resets nanoseconds to 0 and adds one to the label, carrying from byte 7
  // toward byte 0. For example, label L with 999,999,999 ns becomes L+1 with 0 ns.
  if (++nanos >= 1'000'000'000u) {
    nanos = 0;
    for (int i = 7; i >= 0; --i) {
      if (++t[i] != 0) break;
    }
  }
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return t;
}

}  // namespace

Tai64n tai64n(std::chrono::system_clock::time_point wall) {
  const auto since_epoch = wall.time_since_epoch();
  // floor, not truncation, keeps nanoseconds in [0, 1e9) even before the epoch.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count();
  // For 1.5 s after the epoch, label 0x400000000000000b is followed by nanoseconds 500,000,000 =
  // 0x1dcd6500.
  const std::uint64_t label = 0x400000000000000aull + static_cast<std::uint64_t>(seconds.count());
  Tai64n out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(label >> (56 - 8 * i));
  const auto n = static_cast<std::uint32_t>(nanos);
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return out;
}

// Only the private key and the static DH result are secret, so only those two are zeroed.
Identity::~Identity() {
  secure_zero(private_key);
  secure_zero(static_shared);
}

// Every field is filled even when the result is false. The mac1 key hashes the label with our own
// public key, as the peer does when it addresses us.
bool Identity::make(Identity& into, const Key& private_key, const Key& peer_public_key) {
  into.private_key = private_key;
  into.public_key = x25519_public_key(private_key);
  into.peer_public_key = peer_public_key;
  into.own_mac1_key = hash({as_bytes(kLabelMac1), into.public_key});
  return x25519(into.static_shared, private_key, peer_public_key);
}

void Handshake::wipe() {
  phase_ = Phase::Idle;
  secure_zero(chaining_key_);
  secure_zero(hash_);
  secure_zero(ephemeral_private_);
  secure_zero(remote_ephemeral_);
}

// Returns a value only between a successful create_initiation and the consume_response that ends
// it.
std::optional<std::uint32_t> Handshake::pending_initiation_index() const {
  if (phase_ != Phase::InitiationSent) return std::nullopt;
  return local_index_;
}

bool Handshake::create_initiation(std::span<std::uint8_t, kInitiationSize> out, std::uint32_t local_index,
                                  const Tai64n& timestamp) {
  // Wiping first means a failure below leaves phase Idle, so a stale response cannot match.
  wipe();
  Bytes32 c = initial_state().chaining_key;
  Hash h = initial_state().hash;
  Bytes32 e_priv{}, dh{}, key{};
  Wiper<4> wiper{{&c, &e_priv, &dh, &key}};
  mix_hash(h, id_.peer_public_key);

  // A fresh ephemeral scalar for each initiation. Its public half goes out at offset 8, after the
  // type at 0 and our index at 4.
  random_bytes(e_priv);
  const Bytes32 e_pub = x25519_public_key(e_priv);
  put_type(out.data(), kMessageInitiation);
  put_u32(out.data() + 4, local_index);
  std::memcpy(out.data() + 8, e_pub.data(), 32);
  c = kdf1(c, e_pub);
  mix_hash(h, e_pub);

  if (!x25519(dh, e_priv, id_.peer_public_key)) return false;
  take_derived(kdf2(c, dh), c, key);
  // Our static public key is sealed at offset 40 under a key derived from the ephemeral-static DH.
  // Counter 0 is used with a key derived just before.
  if (!aead_seal(key, 0, id_.public_key, h, out.data() + 40)) return false;
  mix_hash(h, ByteSpan(out.data() + 40, 32 + kTagSize));

  Tai64n sent = timestamp;
  // If the clock gives a timestamp not above the last one sent, this sends one nanosecond past it
  // instead. The peer compares timestamps bytewise, so sending the clock value would be refused.
  if (last_timestamp_sent_ && std::memcmp(sent.data(), last_timestamp_sent_->data(), kTimestampSize) <= 0)
    sent = next_timestamp(*last_timestamp_sent_);
  // A second derivation from the static-static secret gives the key that seals the timestamp at
  // offset 88.
  take_derived(kdf2(c, id_.static_shared), c, key);
  if (!aead_seal(key, 0, sent, h, out.data() + 88)) return false;
  mix_hash(h, ByteSpan(out.data() + 88, kTimestampSize + kTagSize));

  // State is saved only after every seal has succeeded. ephemeral_private_ receives a copy before
  // the Wiper zeroes e_priv.
  chaining_key_ = c;
  hash_ = h;
  ephemeral_private_ = e_priv;
  local_index_ = local_index;
  last_timestamp_sent_ = sent;
  phase_ = Phase::InitiationSent;
  return true;
}

HandshakeResult<SessionKeys> Handshake::consume_response(std::span<const std::uint8_t, kResponseSize> message) {
  // A response with no initiation pending, or one for another index, is refused before any DH
  // work.
  if (phase_ != Phase::InitiationSent) return WireGuardError::UnexpectedPacket;
  // The receiver index at offset 8 must echo our index. The responder's own index is at offset 4.
  if (get_u32(message.data() + 8) != local_index_) return WireGuardError::WrongIndex;
  Bytes32 c = chaining_key_;
  Hash h = hash_;
  Bytes32 dh{}, tau{}, key{};
  // Members are untouched until the final wipe, so a response that fails any check leaves the
  // initiation pending for a genuine one.
  Wiper<4> wiper{{&c, &dh, &tau, &key}};

  Bytes32 e_remote;
  std::memcpy(e_remote.data(), message.data() + 12, 32);
  c = kdf1(c, e_remote);
  mix_hash(h, e_remote);
  // The first DH pairs our ephemeral key with the peer's ephemeral key, and the second pairs our
  // static key with it. Both are mixed into the chaining key in that order, the same order
  // create_response uses.
  if (!x25519(dh, ephemeral_private_, e_remote)) return WireGuardError::WrongKey;
  c = kdf1(c, dh);
  if (!x25519(dh, id_.private_key, e_remote)) return WireGuardError::WrongKey;
  c = kdf1(c, dh);
  // kdf3 with the preshared key gives the next chaining key, a value mixed into the hash, and the
  // key for the empty sealed payload.
  auto three = kdf3(c, kZeroPresharedKey);
  c = three[0];
  tau = three[1];
  key = three[2];
  for (Bytes32& part : three) secure_zero(part);
  mix_hash(h, tau);
  std::uint8_t nothing[1];
  // The response carries only a 16-byte tag at offset 44 over empty plaintext, so nothing is
  // written to the one-byte buffer.
  if (!aead_open(key, 0, ByteSpan(message.data() + 44, kTagSize), h, nothing)) return WireGuardError::InvalidAeadTag;

  HandshakeResult<SessionKeys> result{std::in_place_type<SessionKeys>};
  SessionKeys& keys = std::get<SessionKeys>(result);
  // The first output is the initiator's send key. The responder swaps the pair in create_response.
  auto transport = kdf2(c, {});
  keys.send = transport.first;
  keys.receive = transport.second;
  secure_zero(transport.first);
  secure_zero(transport.second);
  keys.local_index = local_index_;
  keys.remote_index = get_u32(message.data() + 4);
  keys.initiator = true;
  wipe();
  return result;
}

// The phase is not checked. A valid initiation replaces any handshake in progress, including one
// we sent.
HandshakeResult<std::monostate> Handshake::consume_initiation(std::span<const std::uint8_t, kInitiationSize> message,
                                                              Instant now) {
  Bytes32 c = initial_state().chaining_key;
  Hash h = initial_state().hash;
  Bytes32 dh{}, key{};
  Wiper<3> wiper{{&c, &dh, &key}};
  mix_hash(h, id_.public_key);

  Bytes32 e_remote;
  std::memcpy(e_remote.data(), message.data() + 8, 32);
  c = kdf1(c, e_remote);
  mix_hash(h, e_remote);
  // The ephemeral-static DH with our static key gives the key that opens the sealed static key at
  // offset 40.
  if (!x25519(dh, id_.private_key, e_remote)) return WireGuardError::WrongKey;
  take_derived(kdf2(c, dh), c, key);
  Bytes32 peer_static;
  if (!aead_open(key, 0, ByteSpan(message.data() + 40, 32 + kTagSize), h, peer_static.data()))
    return WireGuardError::InvalidAeadTag;
  // CRYPTO_memcmp takes the same time wherever the keys differ. An initiation from any static key
  // other than the configured peer's is refused.
  if (CRYPTO_memcmp(peer_static.data(), id_.peer_public_key.data(), 32) != 0) return WireGuardError::WrongKey;
  mix_hash(h, ByteSpan(message.data() + 40, 32 + kTagSize));

  take_derived(kdf2(c, id_.static_shared), c, key);
  Tai64n timestamp;
  if (!aead_open(key, 0, ByteSpan(message.data() + 88, kTimestampSize + kTagSize), h, timestamp.data()))
    return WireGuardError::InvalidAeadTag;
  mix_hash(h, ByteSpan(message.data() + 88, kTimestampSize + kTagSize));

  // A replayed initiation carries a timestamp we have already seen.
  if (last_timestamp_ && std::memcmp(timestamp.data(), last_timestamp_->data(), kTimestampSize) <= 0)
    return WireGuardError::WrongTai64nTimestamp;
  // A refused flood does not update last_initiation_received_. The interval is measured from the
  // last accepted initiation.
  if (last_initiation_received_ && now - *last_initiation_received_ < kMinInitiationInterval)
    return WireGuardError::HandshakeFlood;

  // wipe() resets the phase and the secrets before the new initiation's state replaces them. The
  // timestamp and flood history survive the wipe.
  wipe();
  last_timestamp_ = timestamp;
  last_initiation_received_ = now;
  chaining_key_ = c;
  hash_ = h;
  remote_ephemeral_ = e_remote;
  remote_index_ = get_u32(message.data() + 4);
  phase_ = Phase::InitiationReceived;
  return std::monostate{};
}

std::optional<SessionKeys> Handshake::create_response(std::span<std::uint8_t, kResponseSize> out,
                                                      std::uint32_t local_index) {
  // Only valid right after consume_initiation. A failure below leaves that state, so the call can
  // be made again.
  if (phase_ != Phase::InitiationReceived) return std::nullopt;
  Bytes32 c = chaining_key_;
  Hash h = hash_;
  Bytes32 e_priv{}, dh{}, tau{}, key{};
  Wiper<5> wiper{{&c, &e_priv, &dh, &tau, &key}};

  random_bytes(e_priv);
  const Bytes32 e_pub = x25519_public_key(e_priv);
  // The response layout is type at 0, our index at 4, the initiator's index at 8, and the
  // ephemeral public key at 12.
  put_type(out.data(), kMessageResponse);
  put_u32(out.data() + 4, local_index);
  put_u32(out.data() + 8, remote_index_);
  std::memcpy(out.data() + 12, e_pub.data(), 32);
  c = kdf1(c, e_pub);
  mix_hash(h, e_pub);
  // These DH pairs are the ones consume_response computes, with the roles swapped:
  // ephemeral-ephemeral, then our ephemeral with the initiator's static key.
  if (!x25519(dh, e_priv, remote_ephemeral_)) return std::nullopt;
  c = kdf1(c, dh);
  if (!x25519(dh, e_priv, id_.peer_public_key)) return std::nullopt;
  c = kdf1(c, dh);
  auto three = kdf3(c, kZeroPresharedKey);
  c = three[0];
  tau = three[1];
  key = three[2];
  for (Bytes32& part : three) secure_zero(part);
  mix_hash(h, tau);
  // Seals empty plaintext, so only the 16-byte tag is written, at offset 44.
  if (!aead_seal(key, 0, {}, h, out.data() + 44)) return std::nullopt;

  std::optional<SessionKeys> result{std::in_place};
  SessionKeys& keys = *result;
  auto transport = kdf2(c, {});  // the initiator's send key first
  keys.send = transport.second;
  keys.receive = transport.first;
  secure_zero(transport.first);
  secure_zero(transport.second);
  keys.local_index = local_index;
  keys.remote_index = remote_index_;
  keys.initiator = false;
  wipe();
  return result;
}

}  // namespace quorvel::wireguard
