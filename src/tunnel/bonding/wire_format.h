// The bonding wire format: every datagram between the client and the
// aggregator is a 16-byte PacketHeader (network byte order) followed by one
// payload, an encrypted WireGuard datagram or an encoded ControlMessage
// (little-endian body). Pure functions, no state.
//
//   std::vector<std::uint8_t> frame = build_control_frame(3, Ping{3, now_us});
//   IoResult<PacketHeader> header = decode_header(datagram);
//   if (header && (header->flags & kFlagControl)) {
//     IoResult<ControlMessage> msg = decode_control_message(datagram.subspan(kHeaderSize, header->payload_len));
//   }
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tunnel/bonding/io_error.h"
#include "tunnel/bonding/status_records.h"

namespace quorvel::bonding {

inline constexpr std::uint8_t kMagic = 0xB0;
inline constexpr std::uint8_t kFlagDuplicate = 0x01;  // second and later copies (Redundant)
inline constexpr std::uint8_t kFlagControl = 0x02;    // the payload is a ControlMessage
inline constexpr std::size_t kHeaderSize = 16;
// The payload length travels in 16 bits.
inline constexpr std::size_t kMaxPayload = 0xFFFF;

struct PacketHeader {
  std::uint8_t magic = kMagic;
  std::uint8_t flags = 0;
  std::uint16_t channel_id = 0;
  std::uint32_t seq = 0;
  std::uint32_t reserved1 = 0;
  std::uint16_t payload_len = 0;
  std::uint16_t reserved2 = 0;
  friend bool operator==(const PacketHeader&, const PacketHeader&) = default;
};

using SessionToken = std::array<std::uint8_t, 16>;

struct ChannelInfo {
  std::uint16_t id = 0;
  std::string name;
  InterfaceType interface_type = InterfaceType::Unknown;
  friend bool operator==(const ChannelInfo&, const ChannelInfo&) = default;
};

struct ChannelAnnounce {
  SessionToken session_token{};
  ChannelInfo channel;
  BondingMode mode = BondingMode::Speed;  // the client always writes Speed
  friend bool operator==(const ChannelAnnounce&, const ChannelAnnounce&) = default;
};
struct ChannelNotice {
  std::uint16_t channel_id = 0;
  friend bool operator==(const ChannelNotice&, const ChannelNotice&) = default;
};
struct Ping {
  std::uint16_t channel_id = 0;
  std::uint32_t client_timestamp_us = 0;
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
  std::uint16_t channel_id = 0;
  std::uint32_t server_timestamp_us = 0;
  std::uint32_t client_timestamp_us = 0;
  friend bool operator==(const Pong&, const Pong&) = default;
};

// The variant index is the wire index.
using ControlMessage = std::variant<ChannelAnnounce, ChannelNotice, Ping, Pong>;

// Writes the 16 header bytes, every field as given (flags unmasked), into
// the front of `buffer`. InvalidInput "Buffer too small for header" (and
// nothing written) when it is shorter than 16 bytes.
std::optional<IoError> encode_header(const PacketHeader& header, std::span<std::uint8_t> buffer);

// UnexpectedEof "Data too short for header" under 16 bytes (tested first),
// InvalidData "Invalid magic byte" when byte 0 is not 0xB0. Keeps only the
// low three flag bits. Does not check payload_len against the data.
IoResult<PacketHeader> decode_header(std::span<const std::uint8_t> data);

// Exactly 38 + name length, 6, 10 or 14 bytes.
std::vector<std::uint8_t> encode_control_message(const ControlMessage& message);

// Reads from the first byte; trailing bytes are ignored. Fails on a short
// body, a variant index above 3, an interface type above 3, a mode above 2
// or a name that is not UTF-8.
IoResult<ControlMessage> decode_control_message(std::span<const std::uint8_t> data);

// Header (flags FLAG_CONTROL, seq 0, channel_id, payload_len) + message.
std::vector<std::uint8_t> build_control_frame(std::uint16_t channel_id, const ControlMessage& message);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::span<const std::uint8_t> text);

}  // namespace quorvel::bonding
