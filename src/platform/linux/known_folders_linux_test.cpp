/*
 * Tests run LinuxKnownFolders on deps built by fake(), so the environment, the effective uid and
 * the password homes are all played without a real elevated relaunch. A table of cases checks
 * which folder each rule picks. A root-only test checks that folders made while elevated go to the
 * invoking user, and a last test checks that create_directories treats existing folders as success
 * and reports the OS reason when it fails.
 */
#include "platform/linux/known_folders_linux.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the XXXXXX in the writable copy with a unique name and creates the folder. The
// destructor removes it with all its contents, using the error_code overload so a failed removal
// cannot throw out of a destructor.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quorvel-kf-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// getenv answers only from the copied env map. home_of answers only from homes and reports a
// primary gid equal to the uid, which the ownership test relies on when it expects gid 4242.
LinuxKnownFoldersDeps fake(std::map<std::string, std::string> env, uid_t euid,
                           std::map<uid_t, std::string> homes = {}) {
  LinuxKnownFoldersDeps deps;
  deps.getenv = [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  deps.euid = euid;
  deps.home_of = [homes](uid_t uid) -> std::optional<std::pair<std::string, gid_t>> {
    auto it = homes.find(uid);
    if (it == homes.end()) return std::nullopt;
    return std::make_pair(it->second, static_cast<gid_t>(uid));
  };
  return deps;
}

TEST(LinuxKnownFoldersTest, FolderChoiceByEnvironmentAndElevation) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    uid_t euid;
    std::string roaming, local, temp;
  };
  // The elevated cases resolve PKEXEC_UID or SUDO_UID 1000 to ann's home. In "a malformed uid is
  // ignored", from_chars stops at the x in "10x0", so there is no invoking user and euid 0 falls
  // back to HOME, giving /root/.config. In "no HOME" the env is empty, so base ends at
  // home_of(1000), giving /home/ann/.config.
  const std::map<uid_t, std::string> homes{{0, "/root"}, {1000, "/home/ann"}};
  const Case cases[] = {
      {"xdg set", {{"HOME", "/home/x"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/data"}, {"TMPDIR", "/t"}},
       1000, "/cfg", "/data", "/t"},
      {"defaults below HOME", {{"HOME", "/home/x"}}, 1000, "/home/x/.config", "/home/x/.local/share", "/tmp"},
      {"relative XDG is ignored", {{"HOME", "/home/x"}, {"XDG_CONFIG_HOME", "cfg"}}, 1000, "/home/x/.config",
       "/home/x/.local/share", "/tmp"},
      {"pkexec relaunch uses the invoking user",
       {{"HOME", "/root"}, {"XDG_CONFIG_HOME", "/root/.config"}, {"PKEXEC_UID", "1000"}}, 0, "/home/ann/.config",
       "/home/ann/.local/share", "/tmp"},
      {"sudo relaunch uses the invoking user", {{"HOME", "/root"}, {"SUDO_UID", "1000"}}, 0, "/home/ann/.config",
       "/home/ann/.local/share", "/tmp"},
      {"an elevation variable is ignored when not root", {{"HOME", "/home/x"}, {"SUDO_UID", "1000"}}, 1000,
       "/home/x/.config", "/home/x/.local/share", "/tmp"},
      {"a malformed uid is ignored", {{"HOME", "/root"}, {"SUDO_UID", "10x0"}}, 0, "/root/.config",
       "/root/.local/share", "/tmp"},
      {"no HOME: the password database", {}, 1000, "/home/ann/.config", "/home/ann/.local/share", "/tmp"},
  };
  for (const auto& c : cases) {
    LinuxKnownFolders folders(fake(c.env, c.euid, homes));
    EXPECT_EQ(folders.roaming_app_data()->string(), c.roaming) << c.name;
    EXPECT_EQ(folders.local_app_data()->string(), c.local) << c.name;
    EXPECT_EQ(folders.temp_dir()->string(), c.temp) << c.name;
  }
}

TEST(LinuxKnownFoldersTest, FoldersMadeWhileElevatedBelongToTheInvokingUser) {
  // lchown to another uid succeeds only with root's rights.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
  TempDir tmp;
  constexpr uid_t kUser = 4242;
  // With euid 0 and SUDO_UID 4242, base ignores HOME and uses the fake home, so roaming_app_data
  // gives tmp.path/.config.
  LinuxKnownFolders folders(fake({{"SUDO_UID", "4242"}}, 0, {{kUser, tmp.path.string()}}));
  fs::path dir = *folders.roaming_app_data() / "quorvel";
  ASSERT_TRUE(folders.create_directories(dir));
  // Both .config and quorvel were missing, so create_directories made each one and handed it to
  // uid 4242 with the fake gid 4242.
  for (const fs::path& p : {tmp.path / ".config", dir}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, kUser) << p;
    EXPECT_EQ(st.st_gid, static_cast<gid_t>(kUser)) << p;
  }
  // tmp.path existed before the call, so it never enters the missing list and keeps root as its
  // owner.
  struct stat top {};
  ::stat(tmp.path.c_str(), &top);
  EXPECT_EQ(top.st_uid, 0u) << "folders that existed before are left alone";
}

TEST(LinuxKnownFoldersTest, CreateDirectoriesReportsTheOsReason) {
  TempDir tmp;
  // There is no elevation variable, so hand_to_user does nothing and the test also runs
  // unprivileged.
  LinuxKnownFolders folders(fake({{"HOME", tmp.path.string()}}, ::geteuid()));
  EXPECT_TRUE(folders.create_directories(tmp.path / "a/b/c"));
  // The second call finds every level present: missing stays empty and only the is_directory check
  // runs.
  EXPECT_TRUE(folders.create_directories(tmp.path / "a/b/c")) << "an existing folder is success";
  { std::ofstream(tmp.path / "file") << "x"; }
  // tmp/file exists as a regular file, so only file/sub is missing, and mkdir fails with ENOTDIR,
  // whose system text is compared below.
  auto blocked = folders.create_directories(tmp.path / "file/sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "Not a directory");
}

}  // namespace
}  // namespace quorvel::platform
