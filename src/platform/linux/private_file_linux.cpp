/*
 * Writes bytes to a file that only its owner may read and write, and narrows an existing file's
 * mode to 0600. Both work through a descriptor opened without following a final symbolic link.
 * Each failure closes the descriptor and returns the text for errno.
 */
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvel::platform {

namespace {
AppError os_error() { return AppError::other(std::strerror(errno)); }
}  // namespace

Status write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_NOFOLLOW makes open fail when the last path part is a symbolic link; the 0600 here applies
  // only to a new file and is further narrowed by the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error();
  // An existing file keeps its mode through O_TRUNC: restrict it before
  // anything is written.
  if (::fchmod(fd, 0600) != 0) {
    const AppError error = os_error();
    ::close(fd);
    return error;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so the loop advances by n and retries after EINTR.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const AppError error = os_error();
      ::close(fd);
      return error;
    }
    done += static_cast<std::size_t>(n);
  }
  // fsync pushes the bytes to storage before success is reported.
  if (::fsync(fd) != 0) {
    const AppError error = os_error();
    ::close(fd);
    return error;
  }
  if (::close(fd) != 0) return os_error();
  return ok();
}

Status restrict_to_owner(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error();
  const int result = ::fchmod(fd, 0600);
  // errno is captured right after fchmod, before close can change it.
  const AppError error = os_error();
  ::close(fd);
  if (result != 0) return error;
  return ok();
}

}  // namespace quorvel::platform
