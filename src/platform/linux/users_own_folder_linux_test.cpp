/*
 * Runs folder_refusal on folders handed to two made-up uids below a scratch folder, and runs
 * LinuxKnownFolders against a fake environment. Handing folders to other uids needs root, so each
 * test is skipped without it. The fixture makes each folder and then sets its owner and mode. The
 * first test tabulates folder, rule and whether the folder is used. The second names refused
 * folders in every XDG variable and in TMPDIR, and checks that each accessor falls back to the
 * next place.
 */
#include "platform/linux/users_own_folder_linux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/linux/known_folders_linux.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

// Uids that need no account; they are only compared with st_uid.
constexpr uid_t kUser = 4242;
constexpr uid_t kOther = 4343;

// Folders of two made-up accounts below a scratch folder (root changes
// their owners, so these tests need root).
class UsersOwnFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // chown to other uids fails unless root, so the test is skipped rather than reported as
    // failed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to other accounts";
    char tmpl[] = "/tmp/quorvel-own-folder-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    ::chmod(top_.c_str(), 0755);
  }
  // top_ stays empty when SetUp skipped before mkdtemp; the error_code keeps a failed removal from
  // throwing.
  void TearDown() override {
    std::error_code ec;
    if (!top_.empty()) fs::remove_all(top_, ec);
  }
  // create_directories makes any missing parent with the process's owner and default mode, so a
  // nested folder such as "other-0777/own-0700" must come after its parent is set up.
  fs::path folder(const std::string& relative, uid_t owner, mode_t mode) {
    const fs::path p = top_ / relative;
    fs::create_directories(p);
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }
  fs::path top_;
};

TEST_F(UsersOwnFolderTest, OnlyTheUsersOwnFolderThatNoOneElseCanWriteIsUsed) {
  const fs::path link = top_ / "link-to-own";
  folder("own-0700", kUser, 0700);
  fs::create_directory_symlink(top_ / "own-0700", link);
  std::ofstream(top_ / "a-file") << "x";
  folder("root-sticky", 0, 01777);
  folder("root-0777", 0, 0777);
  folder("other-sticky", kOther, 01777);
  folder("other-0777", kOther, 0777);
  folder("other-0755", kOther, 0755);
  folder("own-0755", kUser, 0755);
  folder("own-0775", kUser, 0775);
  folder("own-0757", kUser, 0757);
  folder("root-0755", 0, 0755);
  folder("other-0777/own-0700", kUser, 0700);
  folder("other-0755/own-0700", kUser, 0700);
  folder("root-sticky/own-0700", kUser, 0700);
  // "root-sticky/own-0700" passes as runtime because the folder above is root's and sticky.
  // "other-0777/own-0700" fails because the folder above is kOther's. "root-sticky/not-made-yet"
  // fails because the ancestor walk allows no sticky excuse.
  const struct {
    std::string folder;
    FolderRule rule;
    bool used;
  } cases[] = {
      // The runtime folder: the user's, 0700, nothing else.
      {"own-0700", FolderRule::runtime, true},
      {"link-to-own", FolderRule::runtime, true},
      {"root-sticky/own-0700", FolderRule::runtime, true},
      {"own-0755", FolderRule::runtime, false},
      {"own-0775", FolderRule::runtime, false},
      {"other-0777", FolderRule::runtime, false},
      {"other-0755", FolderRule::runtime, false},
      {"root-sticky", FolderRule::runtime, false},
      {"missing", FolderRule::runtime, false},
      {"a-file", FolderRule::runtime, false},
      {"other-0777/own-0700", FolderRule::runtime, false},  // renamed and replaced by them at will
      {"other-0755/own-0700", FolderRule::runtime, false},
      // The user's files: theirs and writable by no one else.
      {"own-0755", FolderRule::users_own, true},
      {"own-0700", FolderRule::users_own, true},
      {"own-0775", FolderRule::users_own, false},
      {"own-0757", FolderRule::users_own, false},
      {"other-0755", FolderRule::users_own, false},
      {"other-0777", FolderRule::users_own, false},
      {"root-0755", FolderRule::users_own, false},
      {"own-0755/not-made-yet/deeper", FolderRule::users_own, true},
      {"root-0755/not-made-yet", FolderRule::users_own, true},
      {"root-sticky/not-made-yet", FolderRule::users_own, false},  // anyone may make it first
      {"other-0755/not-made-yet", FolderRule::users_own, false},
      {"own-0775/not-made-yet", FolderRule::users_own, false},
      // $TMPDIR: the user's own, or the system's shared sticky folder.
      {"root-sticky", FolderRule::temporary, true},
      {"own-0700", FolderRule::temporary, true},
      {"root-0777", FolderRule::temporary, false},
      {"other-sticky", FolderRule::temporary, false},
      {"other-0777", FolderRule::temporary, false},
      {"own-0775", FolderRule::temporary, false},
      {"other-0777/own-0700", FolderRule::temporary, false},
  };
  // !why is true exactly when nothing was refused, which is matched against used.
  for (const auto& c : cases) {
    const auto why = folder_refusal(top_ / c.folder, kUser, c.rule);
    EXPECT_EQ(!why, c.used) << c.folder << " rule " << static_cast<int>(c.rule) << ": " << why.value_or("used");
  }
  EXPECT_TRUE(folder_refusal("relative/path", kUser, FolderRule::users_own));
  // Exact texts: the runtime rule checks the owner before the mode.
  EXPECT_EQ(folder_refusal(top_ / "other-0777", kUser, FolderRule::runtime), "it belongs to user 4343");
  EXPECT_EQ(folder_refusal(top_ / "own-0755", kUser, FolderRule::runtime), "its mode is 0755, not 0700");
}

// Through the known folders: a variable naming another account's folder,
// or one others can write to, is passed over for the next place.
TEST_F(UsersOwnFolderTest, KnownFoldersTakeTheNextPlaceForAFolderThatIsNotTheUsers) {
  const fs::path home = folder("home", kUser, 0755);
  const fs::path other = folder("theirs", kOther, 0777);
  const fs::path open = folder("open", kUser, 0777);
  const fs::path runtime = folder("run", kUser, 0700);
  // Builds known folders whose getenv reads the given map, with euid kUser, and whose home_of
  // returns `home` for any uid.
  auto folders_with = [&](std::map<std::string, std::string> env) {
    LinuxKnownFoldersDeps deps;
    deps.getenv = [env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    deps.euid = kUser;
    deps.home_of = [home](uid_t) -> std::optional<std::pair<std::string, gid_t>> {
      return std::make_pair(home.string(), kUser);
    };
    return LinuxKnownFolders(deps);
  };
  // Both are refused: `other` for its owner, `open` for its 0777 mode although it is the user's.
  for (const fs::path& named : {other, open}) {
    auto folders = folders_with({{"HOME", home.string()},
                                 {"XDG_RUNTIME_DIR", named.string()},
                                 {"XDG_CACHE_HOME", named.string()},
                                 {"XDG_CONFIG_HOME", named.string()},
                                 {"XDG_DATA_HOME", named.string()},
                                 {"TMPDIR", named.string()}});
    const auto runtime_dir = folders.runtime_dir();
    // Whether the fallback runtime folder is usable depends on the machine running the test, so
    // either an error or that path is accepted.
    EXPECT_TRUE(!runtime_dir || *runtime_dir == "/run/user/4242") << named;
    EXPECT_EQ(*folders.cache_dir(), home / ".cache") << named;
    EXPECT_EQ(*folders.roaming_app_data(), home / ".config") << named;
    EXPECT_EQ(*folders.local_app_data(), home / ".local/share") << named;
    // TMPDIR refused: the fallback is /tmp.
    EXPECT_EQ(*folders.temp_dir(), "/tmp") << named;
  }
  // $HOME itself naming their folder: the password database's home.
  auto theirs_home = folders_with({{"HOME", other.string()}});
  // home_of's home is used instead of the $HOME that names another account's folder.
  EXPECT_EQ(*theirs_home.cache_dir(), home / ".cache");
  EXPECT_EQ(*theirs_home.roaming_app_data(), home / ".config");
  // The user's own folders are used as named.
  auto own = folders_with({{"HOME", home.string()}, {"XDG_RUNTIME_DIR", runtime.string()},
                           {"XDG_CACHE_HOME", (home / "c").string()}, {"TMPDIR", runtime.string()}});
  // The user's own 0700 folder passes as runtime and also as temporary for TMPDIR.
  EXPECT_EQ(*own.runtime_dir(), runtime);
  EXPECT_EQ(*own.cache_dir(), home / "c");
  EXPECT_EQ(*own.temp_dir(), runtime);
}

}  // namespace
}  // namespace quorvel::platform
