#include "adblock/fallback_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/test_folders.h"

namespace quorvel::adblock {
namespace {

namespace fs = std::filesystem;

// The folder's rules are those of platform::user_temp_folder (tested
// there); here, that the service's fallback goes through them.
TEST(FallbackFolderTest, IsAFolderOfTheUsersOwnNeverOneAnotherAccountMadeFirst) {
  testing::TempFolders folders;
  const fs::path shared = folders.temp_dir().value();
  fs::create_directories(shared);
  // The old fixed name, and the user's own name, taken by someone else.
  fs::create_directory_symlink(folders.root(), shared / kFallbackFolderName);
  const fs::path own = shared / (std::string(kFallbackFolderName) + "-" + std::to_string(::geteuid()));
  std::ofstream(own) << "x";
  auto folder = prepare_fallback_folder(folders);
  ASSERT_TRUE(folder) << folder.error().display();
  EXPECT_EQ(folder->parent_path(), shared);
  EXPECT_EQ(folder->filename().string().rfind(own.filename().string() + "-", 0), 0u) << *folder;
  struct stat st {};
  ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  auto again = prepare_fallback_folder(folders);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *folder) << "the next start finds the same one";
}

}  // namespace
}  // namespace quorvel::adblock
