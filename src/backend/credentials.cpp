/*
 * Wraps a platform::CredentialStore so that every entry lives under the service kKeychainService.
 * Each get, set or delete first validates the entry name, then runs the store call, and turns any
 * failure into AppError::keychain with a fixed text naming the quoted key. load_tokens and
 * store_tokens build on these single-entry calls. The overloads without a store all share one
 * store created on first use.
 */
#include "backend/credentials.h"

#include <mutex>

namespace quorvel::backend {
namespace {

// Wraps the key in single quotes for error texts: access_token becomes 'access_token', and an
// empty key becomes ''.
std::string quoted(std::string_view key) { return "'" + std::string(key) + "'"; }

// Runs before every operation, so a rejected name fails with the "create keychain entry" text and
// the store call is never made.
Status open_entry(platform::CredentialStore& store, std::string_view key) {
  if (auto s = store.validate_entry(kKeychainService, key); !s)
    return AppError::keychain("Failed to create keychain entry for " + quoted(key) + ": " + s.error().text());
  return ok();
}

}  // namespace

Result<std::optional<std::string>> keychain_get(platform::CredentialStore& store, std::string_view key) {
  if (auto s = open_entry(store, key); !s) return s.error();
  auto value = store.get(kKeychainService, key);
  if (!value) return AppError::keychain("Failed to load " + quoted(key) + " from keychain: " + value.error().text());
  // A missing entry comes back from the store as nullopt and is passed on as success, not as an
  // error.
  return std::move(*value);
}

Status keychain_set(platform::CredentialStore& store, std::string_view key, std::string_view value) {
  if (auto s = open_entry(store, key); !s) return s.error();
  if (auto s = store.set(kKeychainService, key, value); !s)
    return AppError::keychain("Failed to store " + quoted(key) + " in keychain: " + s.error().text());
  return ok();
}

Status keychain_delete(platform::CredentialStore& store, std::string_view key) {
  if (auto s = open_entry(store, key); !s) return s.error();
  // The bool telling whether anything was removed is ignored, so deleting an entry that is already
  // gone still succeeds.
  auto removed = store.remove(kKeychainService, key);
  if (!removed)
    return AppError::keychain("Failed to delete " + quoted(key) + " from keychain: " + removed.error().text());
  return ok();
}

Result<std::optional<TokenPair>> load_tokens(platform::CredentialStore& store) {
  auto access = keychain_get(store, kAccessTokenEntry);
  if (!access) return access.error();
  auto refresh = keychain_get(store, kRefreshTokenEntry);
  if (!refresh) return refresh.error();
  // Both reads run first, so a read error on either entry fails the whole load. If only one entry
  // is present, the result is nullopt and that entry is left in place.
  if (!*access || !*refresh) return std::optional<TokenPair>{};
  return std::optional<TokenPair>{TokenPair{std::move(**access), std::move(**refresh)}};
}

Status store_tokens(platform::CredentialStore& store, std::string_view access_token, std::string_view refresh_token) {
  // The access token is written first. If that write fails, the refresh token is never written; if
  // the second write fails, the new access token is already stored.
  if (auto s = keychain_set(store, kAccessTokenEntry, access_token); !s) return s;
  return keychain_set(store, kRefreshTokenEntry, refresh_token);
}

platform::CredentialStore& default_credential_store() {
  // A function-local static, so it is created once even with concurrent first calls, and it lives
  // until the program exits.
  static const std::unique_ptr<platform::CredentialStore> store = platform::make_credential_store();
  return *store;
}

Result<std::optional<std::string>> keychain_get(std::string_view key) {
  return keychain_get(default_credential_store(), key);
}
Status keychain_set(std::string_view key, std::string_view value) {
  return keychain_set(default_credential_store(), key, value);
}
Status keychain_delete(std::string_view key) { return keychain_delete(default_credential_store(), key); }
Result<std::optional<TokenPair>> load_tokens() { return load_tokens(default_credential_store()); }
Status store_tokens(std::string_view access_token, std::string_view refresh_token) {
  return store_tokens(default_credential_store(), access_token, refresh_token);
}

}  // namespace quorvel::backend
