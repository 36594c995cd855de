// The client's long-lived WireGuard key pair. The private key is made on the
// first connection, kept in the OS credential store under "wg_private_key"
// (service "quorvel") as padded standard base64 of the 32 bytes, and reused
// by every later connection; the public key goes to the backend with each
// client-configuration request.
//
//   Result<WgKeyPair> keys = tunnel::get_or_create_wg_private_key(store);
//   if (!keys) return keys.error();
//   request.private_key = keys->private_key;        // for the packet loop
//   body["public_key"] = keys->public_key;          // 44 characters
//
// A stored entry that cannot be used is never replaced: the call keeps
// failing until the entry is removed or repaired outside the program.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quorvel::platform {
class CredentialStore;
}

namespace quorvel::tunnel {

struct WgKeyPair {
  std::array<std::uint8_t, 32> private_key{};
  std::string public_key;  // padded standard base64, 44 characters
};

// Reads the stored key, or creates and stores one when there is none.
// Store failures come back unchanged (AppError::Keychain); an unusable
// stored value is AppError::Other "Invalid stored WG key: {why}" or
// "Stored WG key is not 32 bytes".
Result<WgKeyPair> get_or_create_wg_private_key(platform::CredentialStore& store);
// The same on the platform's credential store.
Result<WgKeyPair> get_or_create_wg_private_key();

// Why `text` is not canonical padded standard base64 ("Invalid symbol 33,
// offset 4.", ...); empty when it is.
std::string base64_decode_error(std::string_view text);

}  // namespace quorvel::tunnel
