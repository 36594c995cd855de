// CredentialStore: the operating system's store for secrets (Secret Service
// on Linux, the Credential Manager on Windows), addressed by a service name and
// an entry name. Secrets are kept nowhere else: a store that cannot be reached
// fails, it never falls back to a file.
//
//   auto store = platform::make_credential_store();
//   if (auto s = store->set("quorvel", "access_token", token); !s) return s.error();
//   Result<std::optional<std::string>> v = store->get("quorvel", "access_token");
//   if (v && !*v) { /* no such entry */ }
//
// Every failure is AppError::Keychain carrying the store's own error text
// (callers wrap it into their messages). A missing entry is not a failure:
// `get` gives nullopt and `remove` gives false.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quorvel::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Whether the store can hold an entry of this name at all (opening the
  // entry); the error says why not. get/set/remove check it too.
  virtual Status validate_entry(std::string_view service, std::string_view entry) const = 0;

  // The stored text, or nullopt when there is no such entry. An empty text is
  // a present entry.
  virtual Result<std::optional<std::string>> get(std::string_view service, std::string_view entry) = 0;

  // Creates or replaces the entry.
  virtual Status set(std::string_view service, std::string_view entry, std::string_view secret) = 0;

  // Removes the entry; false when there was none (not an error).
  virtual Result<bool> remove(std::string_view service, std::string_view entry) = 0;
};

// The real store of this platform.
std::unique_ptr<CredentialStore> make_credential_store();

}  // namespace quorvel::platform
