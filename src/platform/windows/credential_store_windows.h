// The Windows credential store's decisions, kept apart from the Win32 calls
// so they build and are tested on any system: one generic credential per
// entry, target name "<entry>.<service>", user name "<entry>", the secret as
// UTF-16LE without a terminator, persisted for the user across logons
// (enterprise persistence), at most 2560 bytes (1280 UTF-16 units).
//
//   WindowsCredentialStore store(std::make_unique<MyCredentialApi>());
//   store.set("quorvel", "access_token", token);   // CredWriteW of "access_token.quorvel"
//
// `CredentialApi` is the thin Win32 layer (credential_store_win32.cpp) or a
// test fake.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credential_store.h"

namespace quorvel::platform::windows {

inline constexpr std::size_t kMaxCredentialBlobBytes = 5 * 512;  // CRED_MAX_CREDENTIAL_BLOB_SIZE
inline constexpr std::size_t kMaxUserNameLength = 513;           // CRED_MAX_USERNAME_LENGTH
inline constexpr std::size_t kMaxTargetNameLength = 32767;       // CRED_MAX_GENERIC_TARGET_NAME_LENGTH
inline constexpr unsigned long kErrorNotFound = 1168;            // ERROR_NOT_FOUND

struct GenericCredential {
  std::u16string target_name;
  std::u16string user_name;
  std::vector<std::uint8_t> blob;
};

struct CredentialApiError {
  unsigned long code = 0;  // GetLastError()
  std::string message;
};

class CredentialApi {
 public:
  virtual ~CredentialApi() = default;
  // CredWriteW of a CRED_TYPE_GENERIC credential with CRED_PERSIST_ENTERPRISE.
  virtual std::optional<CredentialApiError> write(const GenericCredential& credential) = 0;
  // CredReadW; fills `out` on success.
  virtual std::optional<CredentialApiError> read(const std::u16string& target_name, GenericCredential& out) = 0;
  // CredDeleteW.
  virtual std::optional<CredentialApiError> remove(const std::u16string& target_name) = 0;
};

// UTF-8 <-> UTF-16; nullopt for ill-formed input (no replacement characters:
// a secret is stored exactly or not at all).
std::optional<std::u16string> utf8_to_utf16(std::string_view text);
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

std::u16string credential_target_name(std::string_view service, std::string_view entry);

class WindowsCredentialStore final : public CredentialStore {
 public:
  explicit WindowsCredentialStore(std::unique_ptr<CredentialApi> api) : api_(std::move(api)) {}

  Status validate_entry(std::string_view service, std::string_view entry) const override;
  Result<std::optional<std::string>> get(std::string_view service, std::string_view entry) override;
  Status set(std::string_view service, std::string_view entry, std::string_view secret) override;
  Result<bool> remove(std::string_view service, std::string_view entry) override;

 private:
  std::unique_ptr<CredentialApi> api_;
};

}  // namespace quorvel::platform::windows
