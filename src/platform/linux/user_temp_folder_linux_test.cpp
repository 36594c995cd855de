/*
 * Tests private_folder_in and user_temp_folder inside a scratch folder that mkdtemp makes fresh
 * under /tmp for each test and TearDown removes. The first test checks that a folder is made 0700,
 * then found again and narrowed back, and that empty or relative parents are refused. The second
 * leaves a link, a file or another account's folder at the name. It checks that the unshared case
 * refuses, while the shared case makes a sibling of the user's own and returns that same sibling
 * on the next call. The third drives user_temp_folder through stubbed known folders to check the
 * order: runtime, then cache, then the temp folder with the uid appended.
 */
#include "platform/user_temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/testing/test_folders.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

// lstat judges the entry itself, so a link reports its own bits rather than those of the folder it
// leads to.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

uid_t owner_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_uid;
}

class UserTempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvel-user-temp-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    parent_ = tmpl;
  }
  void TearDown() override { fs::remove_all(parent_); }
  fs::path parent_;
};

TEST_F(UserTempFolderTest, MakesAnOwnerOnlyFolderOrTakesTheUsersOwnNarrowed) {
  // With the umask cleared, the folder's mode comes only from what the code asks mkdir or fchmod
  // for, so 0700 is not the umask's doing.
  mode_t old = ::umask(0);
  auto made = private_folder_in(parent_, "quorvel-x", true);
  ::umask(old);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(*made, parent_ / "quorvel-x");
  EXPECT_EQ(mode_of(*made), 0700u);
  // Widened to 0777 so that the second call must go through the fchmod branch of make_or_take to
  // bring it back to 0700.
  ASSERT_EQ(::chmod(made->c_str(), 0777), 0);
  auto again = private_folder_in(parent_, "quorvel-x", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *made) << "a second start reuses it";
  EXPECT_EQ(mode_of(*again), 0700u);
  EXPECT_FALSE(private_folder_in("relative", "quorvel-x", true));
  EXPECT_FALSE(private_folder_in("", "quorvel-x", true));
}

// What another account (or anyone) left at the name: a link, a file, a
// folder of theirs. In the shared folder the program gets a fresh folder
// of its own beside it and leaves theirs alone; in the user's own folders
// it refuses.
TEST_F(UserTempFolderTest, AnEntryThatIsNotTheUsersIsNeverUsed) {
  enum class Left { link, file, another_users_folder };
  for (Left left : {Left::link, Left::file, Left::another_users_folder}) {
    // Handing a folder to another uid needs root; this one case is skipped with a printed note, so
    // the link and file cases still run.
    if (left == Left::another_users_folder && ::geteuid() != 0) {
      std::cout << "[ SKIPPED  ] another account's folder needs root" << std::endl;
      continue;
    }
    const fs::path entry = parent_ / "quorvel-x";
    const fs::path elsewhere = parent_ / "chosen-by-them";
    fs::remove_all(entry);
    fs::remove_all(elsewhere);
    fs::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0755);
    if (left == Left::link) fs::create_directory_symlink(elsewhere, entry);
    if (left == Left::file) std::ofstream(entry) << "x";
    if (left == Left::another_users_folder) {
      ASSERT_EQ(::mkdir(entry.c_str(), 0777), 0);
      ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0);
    }
    auto refused = private_folder_in(parent_, "quorvel-x", false);
    EXPECT_FALSE(refused) << static_cast<int>(left);
    auto replaced = private_folder_in(parent_, "quorvel-x", true);
    ASSERT_TRUE(replaced) << replaced.error().text();
    EXPECT_NE(*replaced, entry);
    EXPECT_EQ(replaced->parent_path(), parent_);
    // The fallback is the name, a dash and six characters: a fresh mkdtemp name, or an earlier one
    // of that exact length.
    EXPECT_EQ(replaced->filename().string().rfind("quorvel-x-", 0), 0u) << *replaced;
    EXPECT_EQ(mode_of(*replaced), 0700u);
    EXPECT_EQ(owner_of(*replaced), ::geteuid());
    // The scan of the parent finds the sibling (prefix length plus 6) and make_or_take accepts it,
    // so no second mkdtemp folder is made.
    auto later = private_folder_in(parent_, "quorvel-x", true);
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, *replaced) << "a later call finds the same folder";
    EXPECT_EQ(mode_of(elsewhere), 0755u) << "what a link led to is left as it was";
    if (left == Left::another_users_folder) {
      EXPECT_EQ(owner_of(entry), 65534u);
    }
    // Removed so that each kind of entry reaches mkdtemp afresh instead of reusing the previous
    // case's sibling.
    fs::remove_all(*replaced);
  }
}

// FoldersIn with runtime_dir and cache_dir replaced: each returns its given path, or an error when
// none was given.
class PlacesIn : public quorvel::testing::FoldersIn {
 public:
  PlacesIn(fs::path temp, std::optional<fs::path> runtime, std::optional<fs::path> cache)
      : FoldersIn(std::move(temp)), runtime_(std::move(runtime)), cache_(std::move(cache)) {}
  Result<fs::path> runtime_dir() override {
    if (!runtime_) return AppError::other("no runtime folder");
    return *runtime_;
  }
  Result<fs::path> cache_dir() override {
    if (!cache_) return AppError::other("no cache folder");
    return *cache_;
  }

 private:
  std::optional<fs::path> runtime_, cache_;
};

TEST_F(UserTempFolderTest, TheRuntimeFolderFirstThenTheCacheThenTheSharedFolderWithTheUid) {
  const fs::path runtime = parent_ / "run", cache = parent_ / "cache" / "deeper", temp = parent_ / "tmp";
  fs::create_directories(runtime);
  fs::create_directories(temp);
  const std::string uid = std::to_string(::geteuid());
  // Case 2 names a cache folder that does not exist yet; user_temp_folder creates its parents
  // first. Case 4 names a missing runtime folder, whose mkdir fails, so the call falls through to
  // temp, e.g. temp/quorvel-updates-1000 for euid 1000.
  const struct {
    std::optional<fs::path> runtime, cache;
    fs::path want;
  } cases[] = {
      {runtime, cache, runtime / "quorvel-updates"},
      {std::nullopt, cache, cache / "quorvel-updates"},  // made, parents too
      {std::nullopt, std::nullopt, temp / ("quorvel-updates-" + uid)},
      {parent_ / "no-such-runtime", std::nullopt, temp / ("quorvel-updates-" + uid)},
  };
  for (const auto& c : cases) {
    PlacesIn folders(temp, c.runtime, c.cache);
    auto folder = user_temp_folder(folders, "quorvel-updates");
    ASSERT_TRUE(folder) << folder.error().text();
    EXPECT_EQ(*folder, c.want);
    EXPECT_EQ(mode_of(*folder), 0700u);
  }
}

}  // namespace
}  // namespace quorvel::platform
