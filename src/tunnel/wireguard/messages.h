// Little-endian field access for the WireGuard message formats, and the
// message-type word that opens every message (type byte, three zero bytes).
#pragma once

#include <cstdint>
#include <cstring>

namespace quorvel::wireguard {

inline void put_u32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline void put_u64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline std::uint32_t get_u32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}
inline std::uint64_t get_u64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// Writes the type byte followed by the three reserved zero bytes.
inline void put_type(std::uint8_t* at, std::uint8_t type) { put_u32(at, type); }

}  // namespace quorvel::wireguard
