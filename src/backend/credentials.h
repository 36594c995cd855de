// The program's secrets in the OS credential store, under the service name
// "quorvel": the backend token pair ("access_token", "refresh_token") and the
// WireGuard private key ("wg_private_key").
//
//   if (auto s = backend::store_tokens(pair.access_token, pair.refresh_token); !s) ...
//   Result<std::optional<TokenPair>> saved = backend::load_tokens();
//
// Plain blocking calls. Every failure is AppError::Keychain with one of the
// texts "Failed to create keychain entry for '{key}': {why}", "Failed to load
// '{key}' from keychain: {why}", "Failed to store '{key}' in keychain: {why}",
// "Failed to delete '{key}' from keychain: {why}". A missing entry is never a
// failure. The overloads without a store use the platform's real store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/records.h"
#include "platform/credential_store.h"
#include "util/result.h"

namespace quorvel::backend {

inline constexpr std::string_view kKeychainService = "quorvel";
inline constexpr std::string_view kAccessTokenEntry = "access_token";
inline constexpr std::string_view kRefreshTokenEntry = "refresh_token";
inline constexpr std::string_view kWireguardKeyEntry = "wg_private_key";

Result<std::optional<std::string>> keychain_get(platform::CredentialStore& store, std::string_view key);
Status keychain_set(platform::CredentialStore& store, std::string_view key, std::string_view value);
Status keychain_delete(platform::CredentialStore& store, std::string_view key);
// Both entries, or nullopt when either is missing.
Result<std::optional<TokenPair>> load_tokens(platform::CredentialStore& store);
// Access token first; a failed second write leaves the first one written.
Status store_tokens(platform::CredentialStore& store, std::string_view access_token, std::string_view refresh_token);

// The same on the platform's store (created on first use, shared).
platform::CredentialStore& default_credential_store();
Result<std::optional<std::string>> keychain_get(std::string_view key);
Status keychain_set(std::string_view key, std::string_view value);
Status keychain_delete(std::string_view key);
Result<std::optional<TokenPair>> load_tokens();
Status store_tokens(std::string_view access_token, std::string_view refresh_token);

}  // namespace quorvel::backend
