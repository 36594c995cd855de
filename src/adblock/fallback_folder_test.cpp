#include "adblock/fallback_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "adblock/adblock_service.h"

namespace quorvel::adblock {
namespace {

namespace fs = std::filesystem;

class FallbackFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvel-fallback-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    temp_ = tmpl;
    target_ = temp_ / kFallbackFolderName;
  }
  void TearDown() override { fs::remove_all(temp_); }

  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  fs::path temp_;
  fs::path target_;
};

TEST_F(FallbackFolderTest, CreatesOwnerOnlyFolderEvenUnderPermissiveUmask) {
  mode_t old = ::umask(0);
  auto folder = prepare_fallback_folder(temp_);
  ::umask(old);
  ASSERT_TRUE(folder) << folder.error().display();
  EXPECT_EQ(*folder, target_);
  EXPECT_EQ(mode_of(target_), 0700u);
}

TEST_F(FallbackFolderTest, AcceptsOwnExistingFolderAndNarrowsItsMode) {
  ASSERT_EQ(::mkdir(target_.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(target_.c_str(), 0777), 0);
  auto folder = prepare_fallback_folder(temp_);
  ASSERT_TRUE(folder) << folder.error().display();
  EXPECT_EQ(mode_of(target_), 0700u);
  // A second start reuses it.
  EXPECT_TRUE(prepare_fallback_folder(temp_));
}

TEST_F(FallbackFolderTest, RefusesSymbolicLinkAndLeavesItsTargetAlone) {
  auto elsewhere = temp_ / "attacker-chosen";
  fs::create_directory(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  fs::create_directory_symlink(elsewhere, target_);
  auto folder = prepare_fallback_folder(temp_);
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().display().find("symbolic link"), std::string::npos);
  EXPECT_EQ(mode_of(elsewhere), 0755u);
}

TEST_F(FallbackFolderTest, RefusesFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  ASSERT_EQ(::mkdir(target_.c_str(), 0700), 0);
  ASSERT_EQ(::chown(target_.c_str(), 65534, 65534), 0);
  auto folder = prepare_fallback_folder(temp_);
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().display().find("belongs to user 65534"), std::string::npos);
}

TEST_F(FallbackFolderTest, RefusesPlainFile) {
  std::ofstream(target_) << "x";
  EXPECT_FALSE(prepare_fallback_folder(temp_));
}

TEST_F(FallbackFolderTest, NeverFallsBackToTheCurrentFolder) {
  for (const fs::path& temp : {fs::path{}, fs::path{"."}, fs::path{"tmp"}}) {
    auto folder = prepare_fallback_folder(temp);
    EXPECT_FALSE(folder) << "accepted \"" << temp << "\"";
  }
}

TEST(AdblockServiceTest, CreatesItsFolderUnderTheDataFolder) {
  char tmpl[] = "/tmp/quorvel-adblock-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path data = fs::path(tmpl) / "quorvel";
  auto service = AdblockService::create(data);
  ASSERT_TRUE(service) << service.error().display();
  EXPECT_TRUE(fs::is_directory(data / "adblock"));
  EXPECT_EQ((*service)->folder(), data / "adblock");
  // A file where the folder should be makes creation fail.
  fs::path blocked = fs::path(tmpl) / "blocked";
  fs::create_directory(blocked);
  std::ofstream(blocked / "adblock") << "x";
  EXPECT_FALSE(AdblockService::create(blocked));
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace quorvel::adblock
