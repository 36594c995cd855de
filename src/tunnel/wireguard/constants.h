// Constants of the WireGuard protocol: construction strings, message types
// and sizes, and the timer and counter limits of the protocol's timer rules.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvel::wireguard {

inline constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr std::string_view kLabelMac1 = "mac1----";
inline constexpr std::string_view kLabelCookie = "cookie--";

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMacSize = 16;
inline constexpr std::size_t kTimestampSize = 12;
inline constexpr std::size_t kCookieNonceSize = 24;

// Message types (first byte; the next three bytes are zero).
inline constexpr std::uint8_t kMessageInitiation = 1;
inline constexpr std::uint8_t kMessageResponse = 2;
inline constexpr std::uint8_t kMessageCookieReply = 3;
inline constexpr std::uint8_t kMessageTransport = 4;

// Message sizes and field offsets.
inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
inline constexpr std::size_t kTransportMinSize = kTransportHeaderSize + kTagSize;
// mac1 covers the message up to mac1; mac2 covers it up to mac2.
inline constexpr std::size_t kInitiationMac1Offset = 116;
inline constexpr std::size_t kInitiationMac2Offset = 132;
inline constexpr std::size_t kResponseMac1Offset = 60;
inline constexpr std::size_t kResponseMac2Offset = 76;
// Transport plaintext is zero-padded to a multiple of this.
inline constexpr std::size_t kPaddingMultiple = 16;

inline constexpr std::uint64_t kRekeyAfterMessages = 1ull << 60;
inline constexpr std::uint64_t kRejectAfterMessages = ~0ull - (1ull << 13);

using Duration = std::chrono::nanoseconds;
inline constexpr Duration kRekeyAfterTime = std::chrono::seconds(120);
inline constexpr Duration kRejectAfterTime = std::chrono::seconds(180);
inline constexpr Duration kRekeyAttemptTime = std::chrono::seconds(90);
inline constexpr Duration kRekeyTimeout = std::chrono::seconds(5);
inline constexpr Duration kKeepaliveTimeout = std::chrono::seconds(10);
inline constexpr Duration kCookieRefreshTime = std::chrono::seconds(120);
// The initiator of a session starts a new handshake once a received packet
// shows the session this close to REJECT_AFTER_TIME.
inline constexpr Duration kRekeyOnReceiveAge = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
// Keys left unused by a new handshake this long are wiped.
inline constexpr Duration kWipeKeysAfter = 3 * kRejectAfterTime;
// Initiations from the peer closer together than this are dropped (flood).
inline constexpr Duration kMinInitiationInterval = std::chrono::milliseconds(20);
// A peer counts as not answering once data went to it (or waited for a
// session to carry it) and nothing authenticated came back for this long:
// WireGuard starts a new handshake when data went unanswered for
// KEEPALIVE_TIMEOUT + REKEY_TIMEOUT, and this is that handshake's first
// initiation unanswered for REKEY_TIMEOUT more. A link that loses much but
// not all still brings something back within it (an answer to any of the
// packets of 20 s, a keepalive, the handshake's response); a path that
// carries nothing does not.
inline constexpr Duration kUnansweredAfter = kKeepaliveTimeout + kRekeyTimeout + kRekeyTimeout;
// Random extra delay added to each handshake retransmit.
inline constexpr Duration kRekeyTimeoutJitterMax = std::chrono::milliseconds(333);

// Packets kept while no session can carry them.
inline constexpr std::size_t kMaxQueuedPackets = 256;

}  // namespace quorvel::wireguard
