// The credential store on the freedesktop Secret Service (gnome-keyring,
// KeePassXC, ...), spoken to over D-Bus through libsecret's service API, so
// that no local-file back end of libsecret can ever be chosen: when no Secret
// Service answers, every operation fails.
#include <libsecret/secret.h>

#include <string>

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
    Attributes attributes(service, entry);
    GError* error = nullptr;
    SecretValue* value =
        secret_service_lookup_sync(*svc, schema(), attributes.get(), nullptr, &error);
    g_object_unref(*svc);
    if (error) return from_gerror(error, "lookup failed");
    if (!value) return std::optional<std::string>{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string text(bytes ? bytes : "", length);
    secret_value_unref(value);
    return std::optional<std::string>{std::move(text)};
  }

  Status set(std::string_view service, std::string_view entry, std::string_view secret) override {
    if (auto s = validate_entry(service, entry); !s) return s.error();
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
    Attributes attributes(service, entry);
    GError* error = nullptr;
    gboolean removed = secret_service_clear_sync(*svc, schema(), attributes.get(), nullptr, &error);
    g_object_unref(*svc);
    if (error) return from_gerror(error, "delete failed");
    return removed != FALSE;
  }

 private:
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
