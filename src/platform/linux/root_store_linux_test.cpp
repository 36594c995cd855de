/*
 * Tests NssRootStore in two ways. One test uses a real database in a temporary home, with roots
 * made by openssl, and is skipped when certutil cannot be run. The other gives an invoking user
 * and checks, through a fake runner, the argv of each command.
 */
#include "platform/linux/root_store_linux.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/fake_command_runner.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/quorvel-nss-XXXXXX";
    // mkdtemp fills in the XXXXXX in place and creates the folder; the destructor removes it with
    // everything inside.
    path_ = mkdtemp(tmpl);
  }
  ~TempHome() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A new self-signed root of our name at `path`, with its DER bytes.
RootCertificate make_root(const fs::path& path) {
  const fs::path der = path.string() + ".der";
  // Each call makes a fresh P-256 key and throws it away through /dev/null, so two calls give
  // different certificates under the same common name. Each certificate is marked as a CA.
  const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null "
                           "-out '" + path.string() + "' -days 2 -subj '/CN=Quorvel Adblock Root CA/O=Quorvel' "
                           "-addext basicConstraints=critical,CA:TRUE 2>/dev/null && openssl x509 -in '" +
                           path.string() + "' -outform DER -out '" + der.string() + "'";
  // On failure an empty RootCertificate is returned; the tests catch this by checking that der is
  // empty.
  if (std::system(make.c_str()) != 0) return {};
  std::ifstream in(der, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return {.file = path, .common_name = NssRootStore::kNickname, .der = bytes, .sha1_hex = {}};
}

TEST(NssRootStore, InstallsIntoARealDatabaseAndFindsThatVeryCertificate) {
  // certutil -H only has to start; its exit code is not checked.
  if (!make_command_runner()->run({"certutil", "-H"})) GTEST_SKIP() << "certutil (libnss3-tools) is missing";
  TempHome home;
  const RootCertificate first = make_root(home.path() / "root.pem");
  ASSERT_FALSE(first.der.empty());
  // No user is given, so commands run directly as the test process.
  NssRootStore store(make_command_runner(), home.path(), std::nullopt);
  EXPECT_EQ(store.contains(first).value(), false);
  ASSERT_TRUE(store.install_user_root(first.file));
  EXPECT_TRUE(fs::exists(home.path() / ".pki" / "nssdb" / "cert9.db"));
  EXPECT_EQ(store.contains(first).value(), true);
  // Same bytes, other name: no certificate has that nickname, so contains is false.
  auto someone_else = first;
  someone_else.common_name = "Someone Else";
  EXPECT_EQ(store.contains(someone_else).value(), false);
  // Installing again is harmless.
  EXPECT_TRUE(store.install_user_root(first.file));
  // A missing certificate file makes certutil -A fail, and the error text starts with the tool
  // name.
  auto missing = store.install_user_root(home.path() / "none.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("certutil failed: ", 0), 0u);

  // The pair made anew: the old root of the same name is not the new one,
  // until the new one is installed beside it.
  const RootCertificate second = make_root(home.path() / "root2.pem");
  ASSERT_FALSE(second.der.empty());
  // The same nickname as the first root but other bytes, so it is not contained until it is
  // installed.
  EXPECT_EQ(store.contains(second).value(), false);
  ASSERT_TRUE(store.install_user_root(second.file));
  EXPECT_EQ(store.contains(second).value(), true);
}

TEST(NssRootStore, ElevatedItRunsEveryCommandAsTheUser) {
  TempHome home;
  auto runner = std::make_shared<FakeCommandRunner>();
  NssRootStore store(runner, home.path(), LinuxKnownFolders::InvokingUser{1000, 1000, home.path().string()});
  ASSERT_TRUE(store.install_user_root("/data/rootCA.pem"));
  const auto calls = runner->calls();
  // The three calls are mkdir, certutil -N and certutil -A. The fake runner creates no cert9.db,
  // so -N always runs.
  ASSERT_EQ(calls.size(), 3u);
  const std::vector<std::string> prefix{"setpriv", "--reuid=1000", "--regid=1000", "--init-groups", "--", "env",
                                        "HOME=" + home.path().string()};
  // With an invoking user, every call starts with the seven-word setpriv prefix.
  for (const auto& call : calls) EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), call.begin()));
  const std::string db = "sql:" + (home.path() / ".pki" / "nssdb").string();
  // Skipping 7 entries passes over that prefix to the tool's own argv.
  EXPECT_EQ(std::vector<std::string>(calls[1].begin() + 7, calls[1].end()),
            (std::vector<std::string>{"certutil", "-N", "-d", db, "--empty-password"}));
  EXPECT_EQ(std::vector<std::string>(calls[2].begin() + 7, calls[2].end()),
            (std::vector<std::string>{"certutil", "-A", "-d", db, "-t", "C,,", "-n", "Quorvel Adblock Root CA", "-i",
                                      "/data/rootCA.pem"}));
}

}  // namespace
}  // namespace quorvel::platform
