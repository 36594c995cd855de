// The credential helpers over a recording in-memory store (error texts,
// missing entries, the order of the token writes) and, when a Secret Service
// is reachable, the same round trip against the real one.
#include "backend/credentials.h"

#include <gtest/gtest.h>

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

// The real store of this machine. The test target run_with_keyring.sh starts
// a private session bus with an unlocked gnome-keyring and sets
// QUORVEL_KEYRING_SESSION; without it the test skips when no Secret Service
// answers.
class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = platform::make_credential_store();
    auto probe = store_->get("quorvel-test", "probe");
    if (!probe) {
      if (std::getenv("QUORVEL_KEYRING_SESSION"))
        FAIL() << "the keyring session has no working Secret Service: " << probe.error().text();
      GTEST_SKIP() << "no Secret Service reachable (" << probe.error().text()
                   << "); run through src/backend/testing/run_with_keyring.sh";
    }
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
