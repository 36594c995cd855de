#include "adblock/fallback_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quorvel::adblock {
namespace {

AppError failure(const std::filesystem::path& path, std::string what) {
  return AppError::other("Unsafe fallback folder " + path.string() + ": " + what);
}

}  // namespace

Result<std::filesystem::path> prepare_fallback_folder(const std::filesystem::path& temp_folder) {
  if (temp_folder.empty() || !temp_folder.is_absolute()) {
    return AppError::other("No usable temporary folder for the fallback (\"" + temp_folder.string() + "\")");
  }
  auto folder = temp_folder / kFallbackFolderName;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return failure(folder, std::strerror(errno));
  }
  struct stat link {};
  if (::lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    return failure(folder, "it is a symbolic link");
  }
  // Open without following a link, then judge the opened object itself so a
  // swap between the check and the use cannot redirect us.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return failure(folder, "it is a symbolic link");
    if (err == ENOTDIR) return failure(folder, "it is not a directory or is a symbolic link");
    return failure(folder, std::strerror(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return failure(folder, std::strerror(err));
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return failure(folder, "it belongs to user " + std::to_string(st.st_uid));
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    int err = errno;
    ::close(fd);
    return failure(folder, std::strerror(err));
  }
  ::close(fd);
  return folder;
}

}  // namespace quorvel::adblock
