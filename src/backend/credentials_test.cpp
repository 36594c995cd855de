// The credential helpers over a recording in-memory store (error texts,
// missing entries, the order of the token writes) and, when a Secret Service
// is reachable, the same round trip against the real one.
#include "backend/credentials.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <map>
#include <set>

namespace quorvel::backend {
namespace {

class MemoryStore final : public platform::CredentialStore {
 public:
  std::map<std::string, std::string, std::less<>> entries;
  std::set<std::string, std::less<>> fail_set, fail_get, fail_remove;
  std::vector<std::string> writes;

  Status validate_entry(std::string_view service, std::string_view entry) const override {
    if (entry.empty() || service != "quorvel") return AppError::keychain("bad name");
    return ok();
  }
  Result<std::optional<std::string>> get(std::string_view, std::string_view entry) override {
    if (fail_get.contains(entry)) return AppError::keychain("locked");
    auto it = entries.find(entry);
    if (it == entries.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  Status set(std::string_view, std::string_view entry, std::string_view secret) override {
    if (fail_set.contains(entry)) return AppError::keychain("store full");
    writes.emplace_back(entry);
    entries[std::string(entry)] = secret;
    return ok();
  }
  Result<bool> remove(std::string_view, std::string_view entry) override {
    if (fail_remove.contains(entry)) return AppError::keychain("denied");
    return entries.erase(std::string(entry)) > 0;
  }
};

TEST(CredentialsTest, SingleEntries) {
  MemoryStore store;
  EXPECT_EQ(keychain_get(store, "access_token").value(), std::nullopt);
  ASSERT_TRUE(keychain_set(store, "access_token", ""));
  EXPECT_EQ(keychain_get(store, "access_token").value(), std::optional<std::string>(""));
  ASSERT_TRUE(keychain_delete(store, "access_token"));
  ASSERT_TRUE(keychain_delete(store, "access_token"));  // already gone: still success
  EXPECT_EQ(keychain_get(store, "access_token").value(), std::nullopt);
}

TEST(CredentialsTest, ErrorTexts) {
  MemoryStore store;
  store.fail_get = store.fail_set = store.fail_remove = {"wg_private_key"};
  EXPECT_EQ(keychain_get(store, "wg_private_key").error(),
            AppError::keychain("Failed to load 'wg_private_key' from keychain: locked"));
  EXPECT_EQ(keychain_set(store, "wg_private_key", "k").error(),
            AppError::keychain("Failed to store 'wg_private_key' in keychain: store full"));
  EXPECT_EQ(keychain_delete(store, "wg_private_key").error(),
            AppError::keychain("Failed to delete 'wg_private_key' from keychain: denied"));
  EXPECT_EQ(keychain_get(store, "").error().display(),
            "Keychain error: Failed to create keychain entry for '': bad name");
}

TEST(CredentialsTest, TokenPair) {
  MemoryStore store;
  EXPECT_EQ(load_tokens(store).value(), std::nullopt);  // first start
  ASSERT_TRUE(store_tokens(store, "a1", "r1"));
  EXPECT_EQ(store.writes, (std::vector<std::string>{"access_token", "refresh_token"}));
  EXPECT_EQ(load_tokens(store).value(), (TokenPair{"a1", "r1"}));

  // Only the access token: none, and the entry stays.
  store.entries.erase("refresh_token");
  EXPECT_EQ(load_tokens(store).value(), std::nullopt);
  EXPECT_EQ(store.entries.count("access_token"), 1u);

  // A failed second write leaves the new access token beside the old refresh token.
  ASSERT_TRUE(store_tokens(store, "a1", "r1"));
  store.fail_set = {"refresh_token"};
  auto s = store_tokens(store, "a2", "r2");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), AppError::keychain("Failed to store 'refresh_token' in keychain: store full"));
  EXPECT_EQ(store.entries["access_token"], "a2");
  EXPECT_EQ(store.entries["refresh_token"], "r1");

  // A failed first write stops before the second.
  store.fail_set = {"access_token"};
  store.writes.clear();
  EXPECT_FALSE(store_tokens(store, "a3", "r3"));
  EXPECT_TRUE(store.writes.empty());

  store.fail_get = {"refresh_token"};
  EXPECT_EQ(load_tokens(store).error(), AppError::keychain("Failed to load 'refresh_token' from keychain: locked"));
}

// The real Secret Service. These tests write and delete the very entries the
// client keeps its tokens under, so they run only inside the private session
// bus and gnome-keyring that run_with_keyring.sh starts (it sets
// QUORVEL_KEYRING_SESSION), never against a developer's own keyring.
class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("QUORVEL_KEYRING_SESSION"))
      GTEST_SKIP() << "writes the real credential entries: run through src/backend/testing/run_with_keyring.sh";
    store_ = platform::make_credential_store();
    auto probe = store_->get("quorvel-test", "probe");
    if (!probe) FAIL() << "the keyring session has no working Secret Service: " << probe.error().text();
  }
  std::unique_ptr<platform::CredentialStore> store_;
};

TEST_F(SecretServiceTest, RoundTrip) {
  platform::CredentialStore& store = *store_;
  ASSERT_TRUE(keychain_delete(store, "access_token"));
  ASSERT_TRUE(keychain_delete(store, "refresh_token"));
  EXPECT_EQ(load_tokens(store).value(), std::nullopt);
  ASSERT_TRUE(store_tokens(store, "access-1", "refresh-1"));
  EXPECT_EQ(load_tokens(store).value(), (TokenPair{"access-1", "refresh-1"}));
  // Written again, the value is replaced (not a second item).
  ASSERT_TRUE(store_tokens(store, "access-2", "refresh-2"));
  EXPECT_EQ(load_tokens(store).value(), (TokenPair{"access-2", "refresh-2"}));
  // Empty and non-ASCII texts survive as they are.
  ASSERT_TRUE(keychain_set(store, "wg_private_key", ""));
  EXPECT_EQ(keychain_get(store, "wg_private_key").value(), std::optional<std::string>(""));
  ASSERT_TRUE(keychain_set(store, "wg_private_key", "k\xC3\xA9y+/="));
  EXPECT_EQ(keychain_get(store, "wg_private_key").value(), std::optional<std::string>("k\xC3\xA9y+/="));

  ASSERT_TRUE(keychain_delete(store, "access_token"));
  EXPECT_EQ(keychain_get(store, "access_token").value(), std::nullopt);
  EXPECT_EQ(keychain_get(store, "refresh_token").value(), std::optional<std::string>("refresh-2"));
  auto removed = store.remove("quorvel", "access_token");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  ASSERT_TRUE(keychain_delete(store, "refresh_token"));
  ASSERT_TRUE(keychain_delete(store, "wg_private_key"));
}

TEST_F(SecretServiceTest, EntriesOfOtherServicesAreSeparate) {
  platform::CredentialStore& store = *store_;
  ASSERT_TRUE(store.set("quorvel-other", "access_token", "theirs"));
  ASSERT_TRUE(keychain_set(store, "access_token", "ours"));
  EXPECT_EQ(store.get("quorvel-other", "access_token").value(), std::optional<std::string>("theirs"));
  ASSERT_TRUE(keychain_delete(store, "access_token"));
  EXPECT_EQ(store.get("quorvel-other", "access_token").value(), std::optional<std::string>("theirs"));
  ASSERT_TRUE(store.remove("quorvel-other", "access_token"));
}

// An item under our attributes whose secret is not text (written by some
// other tool, or damaged) is a load failure, not a value handed on: the
// tokens go into JSON request bodies. A fresh sign-in writes over it.
TEST_F(SecretServiceTest, ASecretThatIsNotUtf8IsALoadFailure) {
  static const SecretSchema kSameSchema = {
      "org.quorvel.Credential",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  const char raw[] = "rt-\xFF\xFE";
  SecretValue* value = secret_value_new(raw, sizeof raw - 1, "text/plain");
  GError* error = nullptr;
  gboolean stored = secret_password_store_binary_sync(&kSameSchema, SECRET_COLLECTION_DEFAULT, "damaged", value,
                                                      nullptr, &error, "service", "quorvel", "entry",
                                                      "refresh_token", nullptr);
  secret_value_unref(value);
  ASSERT_TRUE(stored) << (error ? error->message : "");

  platform::CredentialStore& store = *store_;
  ASSERT_TRUE(keychain_set(store, "access_token", "a"));
  auto got = keychain_get(store, "refresh_token");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("Failed to load 'refresh_token' from keychain: ")) << got.error().text();
  EXPECT_FALSE(load_tokens(store));

  auto bad_write = keychain_set(store, "wg_private_key", "k\xC3");
  ASSERT_FALSE(bad_write);
  EXPECT_TRUE(bad_write.error().text().starts_with("Failed to store 'wg_private_key' in keychain: "))
      << bad_write.error().text();

  ASSERT_TRUE(store_tokens(store, "a2", "r2"));
  EXPECT_EQ(load_tokens(store).value(), (TokenPair{"a2", "r2"}));
  ASSERT_TRUE(keychain_delete(store, "access_token"));
  ASSERT_TRUE(keychain_delete(store, "refresh_token"));
}

// The private keyring of run_with_keyring.sh, locked and unlocked again
// without a prompt (gnome-keyring's own unlock call with the password that
// script gave it). Never used on a real session's keyring.
class LockedKeyring {
 public:
  LockedKeyring() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) {
      fail(error);
      return;
    }
    GVariant* alias = call("org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"), &error);
    if (!alias) {
      fail(error);
      return;
    }
    const gchar* path = nullptr;
    g_variant_get(alias, "(&o)", &path);
    collection_ = path;
    g_variant_unref(alias);
    const gchar* paths[] = {collection_.c_str(), nullptr};
    GVariant* locked = call("org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", paths), &error);
    if (!locked) {
      fail(error);
      return;
    }
    g_variant_unref(locked);
    ok_ = true;
  }
  ~LockedKeyring() {
    if (ok_) unlock();
    if (bus_) g_object_unref(bus_);
  }
  bool ok() const { return ok_; }
  const std::string& failure() const { return failure_; }

  bool unlock() {
    GError* error = nullptr;
    GVariant* opened = call("org.freedesktop.Secret.Service", "OpenSession",
                            g_variant_new("(sv)", "plain", g_variant_new_string("")), &error);
    if (!opened) return fail(error);
    GVariant* output = nullptr;
    const gchar* session = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    static constexpr char kPassword[] = "quorvel-test";
    GVariant* secret = g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                     g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, sizeof kPassword - 1, 1),
                                     "text/plain");
    GVariant* done = call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                          g_variant_new("(o@(oayays))", collection_.c_str(), secret), &error);
    g_variant_unref(output);
    g_variant_unref(opened);
    if (!done) return fail(error);
    g_variant_unref(done);
    ok_ = false;
    return true;
  }

 private:
  GVariant* call(const char* interface, const char* method, GVariant* args, GError** error) {
    return g_dbus_connection_call_sync(bus_, "org.freedesktop.secrets", "/org/freedesktop/secrets", interface, method,
                                       args, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
  }
  bool fail(GError* error) {
    failure_ = error ? error->message : "unknown failure";
    if (error) g_error_free(error);
    return false;
  }
  GDBusConnection* bus_ = nullptr;
  std::string collection_;
  std::string failure_;
  bool ok_ = false;
};

// A keyring that stays locked (its unlock prompt dismissed or impossible)
// hides the entry without removing it: reading must not say "no entry", and
// deleting must not report success while the secret is still kept.
TEST_F(SecretServiceTest, ALockedKeyringIsAFailureNotAMissingEntry) {
  platform::CredentialStore& store = *store_;
  ASSERT_TRUE(store_tokens(store, "a1", "r1"));
  {
    LockedKeyring locked;
    ASSERT_TRUE(locked.ok()) << locked.failure();
    auto got = keychain_get(store, "access_token");
    ASSERT_FALSE(got) << (got && *got ? **got : "none");
    EXPECT_TRUE(got.error().text().starts_with("Failed to load 'access_token' from keychain: ")) << got.error().text();
    EXPECT_FALSE(load_tokens(store));
    auto removed = keychain_delete(store, "refresh_token");
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().text().starts_with("Failed to delete 'refresh_token' from keychain: "))
        << removed.error().text();
    ASSERT_TRUE(locked.unlock()) << locked.failure();
  }
  EXPECT_EQ(load_tokens(store).value(), (TokenPair{"a1", "r1"}));
  ASSERT_TRUE(keychain_delete(store, "access_token"));
  ASSERT_TRUE(keychain_delete(store, "refresh_token"));
}

// With no Secret Service on the bus every call fails with a Keychain error;
// nothing is kept elsewhere. Run in a child: the bus connection is cached per
// process.
TEST(SecretServiceUnreachableTest, FailsWithoutFallback) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-test-bus", 1);
        unsetenv("DISPLAY");
        auto store = platform::make_credential_store();
        auto set = keychain_set(*store, "access_token", "secret");
        auto get = keychain_get(*store, "access_token");
        auto del = keychain_delete(*store, "access_token");
        bool all_keychain = !set && set.error().kind() == AppError::Kind::Keychain &&
                            set.error().text().starts_with("Failed to store 'access_token' in keychain: ") &&
                            !get && get.error().kind() == AppError::Kind::Keychain &&
                            !del && del.error().kind() == AppError::Kind::Keychain;
        std::exit(all_keychain ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvel::backend
