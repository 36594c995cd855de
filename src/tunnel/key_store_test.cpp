/*
 * Runs get_or_create_wg_private_key against an in-memory store and checks five things. A first
 * call creates and stores a key, and later calls return that same key. Unusable stored values fail
 * the same way on each try and are left in place. Any canonical 32-byte value is accepted. Store
 * errors come back unchanged. When QUORVEL_WG_PROGRAM is defined, the public keys are also
 * compared with the output of that program's "pubkey" command.
 */
#include "tunnel/key_store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "platform/credential_store.h"
#include "tunnel/wireguard/tunnel.h"
#include "util/base64.h"

namespace quorvel::tunnel {
namespace {

// An in-memory credential store that can be told to fail.
class MemoryCredentialStore final : public platform::CredentialStore {
 public:
  // Accepts every name, so only get and set can fail.
  Status validate_entry(std::string_view, std::string_view) const override { return ok(); }
  // Counts each call even when it fails, then returns a keychain error "store locked" while
  // fail_get is set.
  Result<std::optional<std::string>> get(std::string_view service, std::string_view entry) override {
    ++gets;
    if (fail_get) return AppError::keychain("store locked");
    auto it = entries.find(key(service, entry));
    // An empty optional stands for a missing entry, which is what makes the code under test create
    // a key.
    if (it == entries.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status set(std::string_view service, std::string_view entry, std::string_view secret) override {
    ++sets;
    // Fails before storing, so a failed write leaves `entries` unchanged.
    if (fail_set) return AppError::keychain("store full");
    entries[key(service, entry)] = std::string(secret);
    return ok();
  }
  Result<bool> remove(std::string_view service, std::string_view entry) override {
    return entries.erase(key(service, entry)) > 0;
  }
  // Joins service and entry with "/", so kEntry names service "quorvel", entry "wg_private_key".
  static std::string key(std::string_view service, std::string_view entry) {
    return std::string(service) + "/" + std::string(entry);
  }

  std::map<std::string, std::string> entries;
  bool fail_get = false;
  bool fail_set = false;
  // The counters let tests prove that nothing was rewritten.
  int gets = 0;
  int sets = 0;
};

const std::string kEntry = "quorvel/wg_private_key";

TEST(KeyStore, FirstUseCreatesAndStoresTheKeyLaterUsesReturnIt) {
  MemoryCredentialStore store;
  auto first = get_or_create_wg_private_key(store);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_EQ(store.entries.count(kEntry), 1u);
  const std::string stored = store.entries[kEntry];
  // 32 bytes take 11 groups of 3, and each group becomes 4 symbols, so the text is 44 characters
  // with one '='.
  EXPECT_EQ(stored.size(), 44u);
  auto decoded = base64_decode(stored);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(std::equal(decoded->begin(), decoded->end(), first->private_key.begin()));
  EXPECT_EQ(first->public_key, base64_encode(wireguard::public_key_from_private(first->private_key)));
  EXPECT_EQ(first->public_key.size(), 44u);

  auto second = get_or_create_wg_private_key(store);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->private_key, first->private_key);
  EXPECT_EQ(second->public_key, first->public_key);
  // A single write shows that the second call only read the entry.
  EXPECT_EQ(store.sets, 1) << "an existing key is never rewritten";
  EXPECT_EQ(store.entries[kEntry], stored);
}

TEST(KeyStore, UnusableStoredValuesFailAndStayUntouched) {
  struct Case {
    std::string stored;
    std::string error_prefix;
  };
  // The 31-byte, 33-byte and empty values are accepted by the decoder, so they reach the length
  // check instead of the base64 check.
  const std::vector<Case> cases = {
      {base64_encode(std::vector<std::uint8_t>(31, 7)), "Stored WG key is not 32 bytes"},
      {base64_encode(std::vector<std::uint8_t>(33, 7)), "Stored WG key is not 32 bytes"},
      {"", "Stored WG key is not 32 bytes"},
      // '!' is outside the alphabet.
      {"!AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "Invalid stored WG key: "},
      // URL-safe symbols are not standard base64.
      {"-_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "Invalid stored WG key: "},
      // Stray bits in the last symbol before the padding (B instead of A).
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=", "Invalid stored WG key: "},
      // Missing padding.
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "Invalid stored WG key: "},
      // A line break kept from a copy and paste.
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n", "Invalid stored WG key: "},
  };
  for (const Case& c : cases) {
    MemoryCredentialStore store;
    store.entries[kEntry] = c.stored;
    // Two attempts show that the failure repeats and nothing repairs the entry in between.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto keys = get_or_create_wg_private_key(store);
      ASSERT_FALSE(keys) << c.stored;
      EXPECT_EQ(keys.error().kind(), AppError::Kind::Other);
      // rfind(prefix, 0) == 0 is a starts-with test.
      EXPECT_EQ(keys.error().text().rfind(c.error_prefix, 0), 0u) << c.stored << " -> " << keys.error().text();
      EXPECT_GT(keys.error().text().size(), c.error_prefix.size() - 1);
    }
    EXPECT_EQ(store.sets, 0) << "an unusable entry is never replaced: " << c.stored;
    EXPECT_EQ(store.entries[kEntry], c.stored);
  }
}

TEST(KeyStore, AcceptsAnyCanonical32ByteValue) {
  MemoryCredentialStore store;
  std::vector<std::uint8_t> raw(32);
  // Bytes 0xff down to 0xe0, chosen so that clamping would change them.
  for (int i = 0; i < 32; ++i) raw[i] = static_cast<std::uint8_t>(0xff - i);  // not clamped
  store.entries[kEntry] = base64_encode(raw);
  auto keys = get_or_create_wg_private_key(store);
  ASSERT_TRUE(keys) << keys.error().display();
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), keys->private_key.begin())) << "used exactly as stored";
}

TEST(KeyStore, StoreFailuresComeBackUnchangedAndNoKeyIsKept) {
  MemoryCredentialStore reading;
  reading.fail_get = true;
  auto read = get_or_create_wg_private_key(reading);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), AppError::Kind::Keychain);
  EXPECT_NE(read.error().text().find("store locked"), std::string::npos) << read.error().text();

  MemoryCredentialStore writing;
  writing.fail_set = true;
  auto written = get_or_create_wg_private_key(writing);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), AppError::Kind::Keychain);
  EXPECT_NE(written.error().text().find("store full"), std::string::npos) << written.error().text();
  // After the failed write nothing was stored, so the retry creates a fresh key and stores exactly
  // the one it returns.
  writing.fail_set = false;
  auto retry = get_or_create_wg_private_key(writing);
  ASSERT_TRUE(retry);
  EXPECT_EQ(writing.entries[kEntry], base64_encode(retry->private_key)) << "the stored key is the returned one";
}

#ifdef QUORVEL_WG_PROGRAM
// Writes the text and a newline to a temporary file, runs the program's "pubkey" with that file as
// input, and strips trailing line breaks from the output. It returns an empty string if the file
// cannot be made or written.
std::string wg_pubkey(const std::string& private_base64) {
  char path[] = "/tmp/quorvel-wgkey-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  std::string line = private_base64 + "\n";
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
  close(fd);
  std::string command = std::string(QUORVEL_WG_PROGRAM) + " pubkey < " + path;
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buf[128];
  while (pipe && fgets(buf, sizeof buf, pipe)) out += buf;
  if (pipe) pclose(pipe);
  unlink(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(KeyStore, PublicKeyMatchesWgPubkey) {
  // Freshly made keys (unclamped, as drawn) and two fixed ones, one with
  // every bit set.
  std::vector<std::string> stored = {base64_encode(std::vector<std::uint8_t>(32, 0xff)),
                                     "YHx1OJvK9bbC7fnmElURqYRamnxUbTuLZbmT6WThK3c="};
  // Three freshly created keys join the two fixed ones, so random values are covered too.
  for (int i = 0; i < 3; ++i) {
    MemoryCredentialStore fresh;
    auto keys = get_or_create_wg_private_key(fresh);
    ASSERT_TRUE(keys);
    stored.push_back(fresh.entries[kEntry]);
  }
  for (const auto& text : stored) {
    MemoryCredentialStore store;
    store.entries[kEntry] = text;
    auto keys = get_or_create_wg_private_key(store);
    ASSERT_TRUE(keys) << text;
    EXPECT_EQ(keys->public_key, wg_pubkey(text)) << text;
  }
}
#endif

}  // namespace
}  // namespace quorvel::tunnel
