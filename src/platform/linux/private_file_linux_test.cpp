/*
 * Exercises write_private_file and restrict_to_owner in a fresh mkdtemp directory that is removed
 * after each test. The tests check the mode of a new file and of an existing 0644 file, that
 * longer old content is truncated, and that a symbolic link or a missing parent directory is
 * refused without touching anything.
 */
#include "platform/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class PrivateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvel-private-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place, and dir_ copies the result before tmpl goes
    // out of scope.
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(PrivateFileTest, NewAndExistingFilesBecomeOwnerOnly) {
  ::umask(0);  // whatever the process's mask, the file is 0600
  const fs::path key = dir_ / "key.pem";
  ASSERT_TRUE(write_private_file(key, "secret"));
  EXPECT_EQ(mode_of(key), 0600u);

  const fs::path old = dir_ / "old.pem";
  // The old file is longer than "new" and readable by others, so reading back exactly "new" at
  // 0600 shows both the truncation and the narrowed mode.
  std::ofstream(old) << "a much longer older text";
  ::chmod(old.c_str(), 0644);
  ASSERT_TRUE(write_private_file(old, "new"));
  EXPECT_EQ(mode_of(old), 0600u);
  std::ifstream in(old);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "new");
  ::umask(022);

  ::chmod(old.c_str(), 0666);
  ASSERT_TRUE(restrict_to_owner(old));
  EXPECT_EQ(mode_of(old), 0600u);
}

TEST_F(PrivateFileTest, ASymbolicLinkIsNotFollowed) {
  const fs::path target = dir_ / "elsewhere";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir_ / "link.pem");
  // Both calls must fail on the link, and the target must still hold "keep".
  EXPECT_FALSE(write_private_file(dir_ / "link.pem", "secret"));
  EXPECT_FALSE(restrict_to_owner(dir_ / "link.pem"));
  std::ifstream in(target);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
  // The parent directory does not exist, so open fails.
  EXPECT_FALSE(write_private_file(dir_ / "missing" / "key.pem", "x"));
}

}  // namespace
}  // namespace quorvel::platform
