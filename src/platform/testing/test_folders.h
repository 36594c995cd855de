// Known folders for tests: every folder inside one directory the test
// chooses, or inside a fresh temporary directory removed with the object.
//   testing::FoldersIn folders(dir);             // roaming = local = temp = dir
//   testing::TempFolders scratch;                // <tmp>/roaming, /local, /tmp
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/known_folders.h"

namespace quorvel::testing {

class FoldersIn : public platform::KnownFolders {
 public:
  explicit FoldersIn(std::filesystem::path dir) : roaming_(dir), local_(dir), temp_(std::move(dir)) {}
  // A test may make the roaming folder's lookup fail.
  bool lookup_fails = false;

  Result<std::filesystem::path> roaming_app_data() override {
    if (lookup_fails) return AppError::other("not found");
    return roaming_;
  }
  Result<std::filesystem::path> local_app_data() override { return local_; }
  Result<std::filesystem::path> temp_dir() override { return temp_; }
  Status create_directories(const std::filesystem::path& dir) override {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return AppError::other(ec.message());
    return ok();
  }
  Status hand_to_user(const std::filesystem::path&) override { return ok(); }

 protected:
  FoldersIn(std::filesystem::path roaming, std::filesystem::path local, std::filesystem::path temp)
      : roaming_(std::move(roaming)), local_(std::move(local)), temp_(std::move(temp)) {}

 private:
  std::filesystem::path roaming_, local_, temp_;
};

class TempFolders final : public FoldersIn {
 public:
  TempFolders() : TempFolders(make_root()) {}
  ~TempFolders() override {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  TempFolders(const TempFolders&) = delete;
  TempFolders& operator=(const TempFolders&) = delete;
  const std::filesystem::path& root() const { return root_; }

 private:
  explicit TempFolders(std::filesystem::path root)
      : FoldersIn(root / "roaming", root / "local", root / "tmp"), root_(std::move(root)) {}
  static std::filesystem::path make_root() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-test-XXXXXX").string();
    return ::mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
  }
  std::filesystem::path root_;
};

}  // namespace quorvel::testing
