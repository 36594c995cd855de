#include "platform/user_temp_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace quorvel::platform {
namespace {

// Nothing when `folder` is made, or is a real folder of this user (its mode
// then narrowed to 0700); else why not. The opened folder itself is judged,
// so a swap between the check and the use cannot redirect it.
std::optional<std::string> make_or_take(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::strerror(errno);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return std::string("it is a symbolic link");
    if (err == ENOTDIR) return std::string("it is not a directory or is a symbolic link");
    return std::strerror(err);
  }
  struct stat st {};
  std::optional<std::string> refused;
  if (::fstat(fd, &st) != 0) {
    refused = std::strerror(errno);
  } else if (st.st_uid != ::geteuid()) {
    refused = "it belongs to user " + std::to_string(st.st_uid);
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    refused = std::strerror(errno);
  }
  ::close(fd);
  return refused;
}

}  // namespace

Result<std::filesystem::path> private_folder_in(const std::filesystem::path& parent, std::string_view name,
                                                bool parent_shared) {
  if (parent.empty() || !parent.is_absolute()) {
    return AppError::other("No usable folder for " + std::string(name) + " (\"" + parent.string() + "\")");
  }
  const auto folder = parent / std::string(name);
  const auto refused = make_or_take(folder);
  if (!refused) return folder;
  if (!parent_shared) return AppError::other("Unsafe folder " + folder.string() + ": " + *refused);
  // Someone else's entry holds the name: a folder beside it, the one of
  // ours made for this before (so that later calls find the same folder),
  // else a fresh one, which mkdtemp makes ours and 0700.
  const std::string prefix = std::string(name) + "-";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
    const std::string other = entry.path().filename().string();
    if (other.size() == prefix.size() + 6 && other.compare(0, prefix.size(), prefix) == 0 &&
        !make_or_take(entry.path())) {
      return entry.path();
    }
  }
  std::string pattern = folder.string() + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return AppError::other("Unsafe folder " + folder.string() + ": " + *refused + "; " + std::strerror(errno));
  }
  return std::filesystem::path(pattern);
}

Result<std::filesystem::path> user_temp_folder(KnownFolders& folders, std::string_view name) {
  if (auto runtime = folders.runtime_dir()) {
    if (auto folder = private_folder_in(*runtime, name, false)) return folder;
  }
  if (auto cache = folders.cache_dir(); cache && folders.create_directories(*cache)) {
    if (auto folder = private_folder_in(*cache, name, false)) return folder;
  }
  auto temp = folders.temp_dir();
  if (!temp) return temp.error();
  return private_folder_in(*temp, std::string(name) + "-" + std::to_string(::geteuid()), true);
}

}  // namespace quorvel::platform
