// The credential store on the freedesktop Secret Service (gnome-keyring,
// KeePassXC, ...), spoken to over D-Bus through libsecret's service API, so
// that no local-file back end of libsecret can ever be chosen: when no Secret
// Service answers, every operation fails.
#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/credential_store.h"

namespace quorvel::platform {
namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "org.quorvel.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

AppError from_gerror(GError* error, std::string_view fallback) {
  std::string text = error && error->message ? error->message : std::string(fallback);
  if (error) g_error_free(error);
  return AppError::keychain(std::move(text));
}

// g_utf8_validate with a length refuses NUL bytes, which are valid text;
// each run between them is checked on its own.
bool is_utf8(std::string_view text) {
  while (true) {
    const auto nul = text.find('\0');
    const std::string_view run = text.substr(0, nul);
    if (!g_utf8_validate(run.data(), static_cast<gssize>(run.size()), nullptr)) return false;
    if (nul == std::string_view::npos) return true;
    text.remove_prefix(nul + 1);
  }
}

class Attributes {
 public:
  Attributes(std::string_view service, std::string_view entry) : service_(service), entry_(entry) {
    table_ = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table_, const_cast<char*>("service"), service_.data());
    g_hash_table_insert(table_, const_cast<char*>("entry"), entry_.data());
  }
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  std::string service_;
  std::string entry_;
  GHashTable* table_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  Status validate_entry(std::string_view service, std::string_view entry) const override {
    if (service.empty() || entry.empty()) return AppError::keychain("the entry name is empty");
    if (service.find('\0') != std::string_view::npos || entry.find('\0') != std::string_view::npos)
      return AppError::keychain("the entry name holds a NUL character");
    if (!g_utf8_validate(entry.data(), static_cast<gssize>(entry.size()), nullptr) ||
        !g_utf8_validate(service.data(), static_cast<gssize>(service.size()), nullptr))
      return AppError::keychain("the entry name is not UTF-8");
    return ok();
  }

  Result<std::optional<std::string>> get(std::string_view service, std::string_view entry) override {
    if (auto s = validate_entry(service, entry); !s) return s.error();
    auto svc = connect();
    if (!svc) return svc.error();
    std::unique_ptr<SecretService, decltype(&g_object_unref)> service_ref(*svc, &g_object_unref);
    Attributes attributes(service, entry);
    // A search that asks to unlock, rather than a plain lookup: a lookup
    // skips items it cannot unlock and so reads a locked entry as missing.
    auto found = search(*svc, attributes, true);
    if (!found) return found.error();
    if (found->items.empty()) return std::optional<std::string>{};
    SecretItem* item = found->first_unlocked();
    if (!item) return AppError::keychain(kLockedText);
    SecretValue* value = secret_item_get_secret(item);
    if (!value) return AppError::keychain("the Secret Service gave no secret for the entry");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string text(bytes ? bytes : "", length);
    secret_value_unref(value);
    // Entries hold text; bytes that are not UTF-8 (another tool's item under
    // our attributes, damage) would break every JSON body they went into.
    if (!is_utf8(text)) return AppError::keychain("the stored secret is not UTF-8 text");
    return std::optional<std::string>{std::move(text)};
  }

  Status set(std::string_view service, std::string_view entry, std::string_view secret) override {
    if (auto s = validate_entry(service, entry); !s) return s.error();
    if (!is_utf8(secret)) return AppError::keychain("the secret is not valid UTF-8");
    auto svc = connect();
    if (!svc) return svc.error();
    Attributes attributes(service, entry);
    const std::string label = std::string(entry) + "." + std::string(service);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    gboolean stored = secret_service_store_sync(*svc, schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    g_object_unref(*svc);
    if (!stored || error) return from_gerror(error, "the Secret Service refused the item");
    return ok();
  }

  Result<bool> remove(std::string_view service, std::string_view entry) override {
    if (auto s = validate_entry(service, entry); !s) return s.error();
    auto svc = connect();
    if (!svc) return svc.error();
    std::unique_ptr<SecretService, decltype(&g_object_unref)> service_ref(*svc, &g_object_unref);
    Attributes attributes(service, entry);
    // An entry in a keyring that stays locked is not gone: clearing would
    // skip it and report that there was nothing to remove.
    auto found = search(*svc, attributes, false);
    if (!found) return found.error();
    if (found->any_locked()) return AppError::keychain(kLockedText);
    GError* error = nullptr;
    gboolean removed = secret_service_clear_sync(*svc, schema(), attributes.get(), nullptr, &error);
    if (error) return from_gerror(error, "delete failed");
    return removed != FALSE;
  }

 private:
  static constexpr const char* kLockedText = "the keyring holding the entry is locked";

  struct Matches {
    std::vector<SecretItem*> items;
    Matches() = default;
    Matches(Matches&& other) noexcept : items(std::move(other.items)) { other.items.clear(); }
    Matches(const Matches&) = delete;
    ~Matches() {
      for (SecretItem* item : items) g_object_unref(item);
    }
    SecretItem* first_unlocked() const {
      for (SecretItem* item : items)
        if (!secret_item_get_locked(item)) return item;
      return nullptr;
    }
    bool any_locked() const {
      for (SecretItem* item : items)
        if (secret_item_get_locked(item)) return true;
      return false;
    }
  };

  // Every item of the entry, locked ones included, after asking the service
  // to unlock them (it may prompt the user); an item still locked afterwards
  // stays in the list as locked.
  static Result<Matches> search(SecretService* svc, const Attributes& attributes, bool load_secrets) {
    int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
    if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
    GError* error = nullptr;
    GList* list = secret_service_search_sync(svc, schema(), attributes.get(), static_cast<SecretSearchFlags>(flags),
                                             nullptr, &error);
    Matches out;
    for (GList* l = list; l; l = l->next) out.items.push_back(static_cast<SecretItem*>(l->data));
    g_list_free(list);
    if (error) return from_gerror(error, "search failed");
    return out;
  }

  // A fresh proxy per call: the session bus of the process may change (tests
  // start their own), and libsecret caches the shared one.
  static Result<SecretService*> connect() {
    GError* error = nullptr;
    SecretService* svc = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                  static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION |
                                                                                  SECRET_SERVICE_LOAD_COLLECTIONS),
                                                  nullptr, &error);
    if (!svc || error) {
      if (svc) g_object_unref(svc);
      return from_gerror(error, "no Secret Service is reachable");
    }
    return svc;
  }
};

}  // namespace

std::unique_ptr<CredentialStore> make_credential_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace quorvel::platform
