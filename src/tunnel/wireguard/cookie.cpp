/*
 * Computes and checks the two MACs of handshake messages and handles cookie replies. MacWriter
 * derives the mac1 key and the cookie key from the peer's public key once. Its write stamps mac1,
 * remembers it, and then stamps mac2 with the peer's cookie while that cookie is fresh.
 * consume_reply decrypts a reply with the remembered mac1 as associated data, so it can only
 * succeed after write has run. CookieGenerator keeps a random secret, replaced once
 * COOKIE_REFRESH_TIME has passed, and derives each source's cookie from it both to check mac2 and
 * to seal replies under the key derived from our own public key.
 */
#include "tunnel/wireguard/cookie.h"

#include <openssl/crypto.h>

#include <cstring>

#include "tunnel/wireguard/constants.h"
#include "tunnel/wireguard/messages.h"

namespace quorvel::wireguard {

Hash mac1_key_for(const Bytes32& public_key) { return hash({as_bytes(kLabelMac1), public_key}); }
Hash cookie_key_for(const Bytes32& public_key) { return hash({as_bytes(kLabelCookie), public_key}); }

bool mac1_valid(std::span<const std::uint8_t> message, std::size_t mac1_offset, const Hash& mac1_key) {
  // A message too short to hold mac1 counts as invalid rather than being read past its end.
  if (message.size() < mac1_offset + kMacSize) return false;
  Mac expected = mac(mac1_key, {message.first(mac1_offset)});
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  return CRYPTO_memcmp(expected.data(), message.data() + mac1_offset, kMacSize) == 0;
}

MacWriter::MacWriter(const Bytes32& peer_public_key)
    : mac1_key_(mac1_key_for(peer_public_key)), cookie_key_(cookie_key_for(peer_public_key)) {}

MacWriter::~MacWriter() { wipe(); }

void MacWriter::wipe() {
  secure_zero(cookie_);
  cookie_received_.reset();
  last_mac1_.reset();
}

bool MacWriter::has_fresh_cookie(Instant now) const {
  return cookie_received_ && now - *cookie_received_ < kCookieRefreshTime;
}

void MacWriter::write(std::span<std::uint8_t> message, std::size_t mac1_offset, Instant now) {
  Mac mac1 = mac(mac1_key_, {message.first(mac1_offset)});
  std::memcpy(message.data() + mac1_offset, mac1.data(), kMacSize);
  // Kept because a cookie reply is sealed with this mac1 as associated data; each write replaces
  // it, so only a reply to the latest message decrypts.
  last_mac1_ = mac1;
  const std::size_t mac2_offset = mac1_offset + kMacSize;
  // mac2 covers everything before it, including the mac1 just written, so mac1 has to be filled
  // first.
  if (has_fresh_cookie(now)) {
    Mac mac2 = mac(cookie_, {message.first(mac2_offset)});
    std::memcpy(message.data() + mac2_offset, mac2.data(), kMacSize);
  } else {
    std::memset(message.data() + mac2_offset, 0, kMacSize);
  }
}

bool MacWriter::consume_reply(std::span<const std::uint8_t> reply, Instant now) {
  if (reply.size() != kCookieReplySize || !last_mac1_) return false;
  // Reply layout: type and receiver index in bytes 0–7, the 24-byte nonce at 8, and the sealed
  // 16-byte cookie plus 16-byte tag in bytes 32–63.
  std::span<const std::uint8_t, kCookieNonceSize> nonce(reply.data() + 8, kCookieNonceSize);
  Mac cookie{};
  if (!xaead_open(cookie_key_, nonce, reply.subspan(32), *last_mac1_, cookie.data())) return false;
  // The cookie and its timestamp change only on a successful decrypt; a failed reply leaves the
  // previous cookie in use.
  cookie_ = cookie;
  secure_zero(cookie);
  cookie_received_ = now;
  return true;
}

CookieGenerator::CookieGenerator(const Bytes32& own_public_key) : cookie_key_(cookie_key_for(own_public_key)) {}

CookieGenerator::~CookieGenerator() { secure_zero(secret_); }

void CookieGenerator::refresh(Instant now) {
  // A secret made at t0 serves until just before t0 + 120 s and is replaced at exactly t0 + 120 s,
  // after which earlier cookies no longer match.
  if (!secret_made_ || now - *secret_made_ >= kCookieRefreshTime) {
    random_bytes(secret_);
    secret_made_ = now;
  }
}

Mac CookieGenerator::cookie_for(std::span<const std::uint8_t> source, Instant now) {
  refresh(now);
  return mac(secret_, {source});
}

bool CookieGenerator::mac2_valid(std::span<const std::uint8_t> message, std::size_t mac2_offset,
                                 std::span<const std::uint8_t> source, Instant now) {
  if (message.size() < mac2_offset + kMacSize) return false;
  // cookie_for may rotate the secret first, so a mac2 keyed with a cookie from before the rotation
  // fails here.
  Mac cookie = cookie_for(source, now);
  Mac expected = mac(cookie, {message.first(mac2_offset)});
  return CRYPTO_memcmp(expected.data(), message.data() + mac2_offset, kMacSize) == 0;
}

void CookieGenerator::write_reply(std::span<std::uint8_t, kCookieReplySize> out, std::uint32_t receiver_index,
                                  const Mac& mac1, std::span<const std::uint8_t> source, Instant now) {
  put_type(out.data(), kMessageCookieReply);
  put_u32(out.data() + 4, receiver_index);
  std::span<std::uint8_t, kCookieNonceSize> nonce(out.data() + 8, kCookieNonceSize);
  // A fresh random nonce goes into the reply itself, where the receiver reads it back.
  random_bytes(nonce);
  Mac cookie = cookie_for(source, now);
  // Seals the 16-byte cookie, bound to the answered message's mac1, into 32 bytes at offset 32,
  // filling the 64-byte reply.
  xaead_seal(cookie_key_, nonce, cookie, mac1, out.data() + 32);
}

}  // namespace quorvel::wireguard
