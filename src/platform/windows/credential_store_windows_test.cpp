// The Windows credential store's decisions through a fake Credential Manager.
#include "platform/windows/credential_store_windows.h"

#include <gtest/gtest.h>

#include <map>

namespace quorvel::platform::windows {
namespace {

// Stands in for Credential Manager with a map keyed by target name. Each call first returns and
// clears next_error if one is set, so a scripted failure affects exactly one call.
class FakeCredentialManager final : public CredentialApi {
 public:
  // Points at the fixture's map, so tests can inspect or plant credentials directly.
  std::map<std::u16string, GenericCredential>* vault;
  std::optional<CredentialApiError> next_error;
  explicit FakeCredentialManager(std::map<std::u16string, GenericCredential>* v) : vault(v) {}

  std::optional<CredentialApiError> write(const GenericCredential& c) override {
    if (next_error) return std::exchange(next_error, std::nullopt);
    (*vault)[c.target_name] = c;
    return std::nullopt;
  }
  std::optional<CredentialApiError> read(const std::u16string& target, GenericCredential& out) override {
    if (next_error) return std::exchange(next_error, std::nullopt);
    auto it = vault->find(target);
    // A missing target answers with kErrorNotFound, the code the store turns into an absent entry.
    if (it == vault->end()) return CredentialApiError{kErrorNotFound, "Element not found."};
    out = it->second;
    return std::nullopt;
  }
  std::optional<CredentialApiError> remove(const std::u16string& target) override {
    if (next_error) return std::exchange(next_error, std::nullopt);
    // erase returns the number of elements removed, so zero means the target was absent.
    if (vault->erase(target) == 0) return CredentialApiError{kErrorNotFound, "Element not found."};
    return std::nullopt;
  }
};

// Members are built in declaration order: the vault before the fake that points at it, and the
// fake before the store that takes ownership of it; api stays usable for scripting errors while
// the store holds it.
struct Fixture {
  std::map<std::u16string, GenericCredential> vault;
  FakeCredentialManager* api = new FakeCredentialManager(&vault);
  WindowsCredentialStore store{std::unique_ptr<CredentialApi>(api)};
};

TEST(WindowsCredentialStoreTest, OneGenericCredentialPerEntryInUtf16) {
  Fixture f;
  // Checks the "<entry>.<service>" target, the user name and the UTF-16LE bytes, then reads the
  // secret back.
  ASSERT_TRUE(f.store.set("quorvel", "access_token", "A\xC3\xA9\xF0\x9F\x94\x91"));  // "Aé🔑"
  ASSERT_EQ(f.vault.size(), 1u);
  const GenericCredential& c = f.vault.begin()->second;
  EXPECT_EQ(c.target_name, u"access_token.quorvel");
  EXPECT_EQ(c.user_name, u"access_token");
  // UTF-16LE, no terminator: 'A', 'é', then the surrogate pair of U+1F511.
  EXPECT_EQ(c.blob, (std::vector<std::uint8_t>{0x41, 0x00, 0xE9, 0x00, 0x3D, 0xD8, 0x11, 0xDD}));
  EXPECT_EQ(f.store.get("quorvel", "access_token").value(), std::optional<std::string>("A\xC3\xA9\xF0\x9F\x94\x91"));

  // Writing the same entry again overwrites its single map slot, and an empty secret reads back as
  // present but empty.
  ASSERT_TRUE(f.store.set("quorvel", "access_token", ""));  // replaces, stays present
  EXPECT_EQ(f.vault.size(), 1u);
  EXPECT_EQ(f.store.get("quorvel", "access_token").value(), std::optional<std::string>(""));
}

TEST(WindowsCredentialStoreTest, SizeLimitIs1280Utf16Units) {
  Fixture f;
  // 1280 ASCII characters are 1280 units, or 2560 bytes, exactly the limit.
  EXPECT_TRUE(f.store.set("quorvel", "access_token", std::string(1280, 'x')));
  auto too_long = f.store.set("quorvel", "refresh_token", std::string(1281, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), AppError::Kind::Keychain);
  EXPECT_EQ(too_long.error().text(), "the secret takes 2562 bytes, more than the 2560 the store holds");
  // A rejected secret never reaches the API.
  EXPECT_EQ(f.vault.count(u"refresh_token.quorvel"), 0u);
  // The limit counts UTF-16 units, not UTF-8 bytes: 1280 "é" (2560 UTF-8 bytes) fit.
  std::string accents;
  for (int i = 0; i < 1280; ++i) accents += "\xC3\xA9";
  EXPECT_TRUE(f.store.set("quorvel", "wg_private_key", accents));
}

TEST(WindowsCredentialStoreTest, MissingEntriesAndFailures) {
  Fixture f;
  // Before any write, both get and remove report absence, not errors.
  EXPECT_EQ(f.store.get("quorvel", "access_token").value(), std::nullopt);
  EXPECT_EQ(f.store.remove("quorvel", "access_token").value(), false);
  ASSERT_TRUE(f.store.set("quorvel", "access_token", "t"));
  EXPECT_EQ(f.store.remove("quorvel", "access_token").value(), true);

  // Scripted failures: a message from the API is passed on as is, and an empty one is replaced by
  // the code.
  f.api->next_error = CredentialApiError{5, "Access is denied."};
  auto denied = f.store.get("quorvel", "access_token");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), AppError::keychain("Access is denied."));
  f.api->next_error = CredentialApiError{1312, ""};
  EXPECT_EQ(f.store.set("quorvel", "access_token", "t").error(), AppError::keychain("Windows error 1312"));

  // An odd-length blob written by something else is not a UTF-16 text.
  f.vault[u"access_token.quorvel"] = GenericCredential{u"access_token.quorvel", u"access_token", {0x41}};
  // get yields an error here, not an absent secret.
  EXPECT_FALSE(f.store.get("quorvel", "access_token"));
}

TEST(WindowsCredentialStoreTest, EntryNames) {
  Fixture f;
  EXPECT_FALSE(f.store.validate_entry("quorvel", ""));
  EXPECT_FALSE(f.store.validate_entry("quorvel", std::string_view("a\0b", 3)));
  EXPECT_FALSE(f.store.validate_entry("quorvel", "\xFF"));
  // Entry length counts UTF-16 units; 513 is the largest allowed.
  EXPECT_TRUE(f.store.validate_entry("quorvel", std::string(513, 'u')));
  EXPECT_FALSE(f.store.validate_entry("quorvel", std::string(514, 'u')));
  // An invalid entry stops set before any write, leaving the vault empty.
  EXPECT_FALSE(f.store.set("quorvel", "", "x"));
  EXPECT_TRUE(f.vault.empty());
}

TEST(WindowsCredentialStoreTest, Utf8Conversion) {
  struct Case {
    const char* utf8;
    bool valid;
  } cases[] = {
      {"plain", true},         {"\xC3\xA9", true},   {"\xF0\x9F\x94\x91", true},
      {"\xC0\xAF", false},     // overlong "/"
      {"\xED\xA0\x80", false}, // a surrogate
      {"\xC3", false},         // cut short
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
  };
  // Each valid input must also survive the round trip back to identical UTF-8 bytes.
  for (const auto& c : cases) {
    auto u16 = utf8_to_utf16(c.utf8);
    EXPECT_EQ(u16.has_value(), c.valid) << c.utf8;
    if (u16) {
      EXPECT_EQ(utf16_to_utf8(*u16), std::optional<std::string>(c.utf8));
    }
  }
  // A low surrogate with no high surrogate before it is rejected.
  EXPECT_FALSE(utf16_to_utf8(std::u16string(1, static_cast<char16_t>(0xDC00))));
}

}  // namespace
}  // namespace quorvel::platform::windows
