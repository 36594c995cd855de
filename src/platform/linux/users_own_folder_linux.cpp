/*
 * Judges folder_refusal by stat, following links. It checks the folder that lists the path first,
 * then the path itself (or, when it is not made yet, the nearest existing folder above), then
 * applies the chosen FolderRule. shared_with_others holds the common test of owner and group/other
 * write bits. Its flags let root own the folder and let the sticky bit excuse write access. The
 * first refusal found is returned in words.
 */
#include "platform/linux/users_own_folder_linux.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace quorvel::platform {
namespace {

// Four octal digits of the permission bits, e.g. 040755 gives "0755"; eight chars hold them and
// the terminator.
std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Nothing when only `user` (or root, where `root_may_own`) can change
// entries of the folder `st` describes.
std::optional<std::string> shared_with_others(const struct stat& st, uid_t user, bool root_may_own,
                                              bool sticky_is_enough) {
  if (st.st_uid != user && !(root_may_own && st.st_uid == 0)) return "it belongs to user " + std::to_string(st.st_uid);
  // A sticky folder lets others add entries but not rename or remove the user's, so 01777 passes
  // only when sticky_is_enough.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(sticky_is_enough && (st.st_mode & S_ISVTX) != 0)) {
    return "others can write to it (mode " + mode_text(st.st_mode) + ")";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> folder_refusal(const std::filesystem::path& folder, uid_t user, FolderRule rule) {
  if (folder.empty() || !folder.is_absolute()) return std::string("it is not an absolute path");
  // Normalising drops "." and ".." first, so e.g. "/a/b/../c" is listed by "/a" rather than by
  // "/a/b/..".
  const auto listing = folder.lexically_normal().parent_path();
  struct stat above {};
  if (::stat(listing.c_str(), &above) == 0) {
    if (auto why = shared_with_others(above, user, true, true)) return "the folder above it: " + *why;
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    const int error = errno;
    // The runtime folder must already exist, so a missing one is refused with the error's text.
    if (error != ENOENT || rule == FolderRule::runtime) return std::system_category().message(error);
    // Not made yet: whoever may make entries in the nearest existing folder
    // above could make it first.
    for (auto p = listing; !p.empty(); p = p.parent_path()) {
      // The first existing folder going up decides, without the sticky excuse: in a sticky folder
      // anyone may create the missing name first.
      if (::stat(p.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return p.string() + " is not a directory";
        if (auto why = shared_with_others(st, user, true, false)) return p.string() + ": " + *why;
        return std::nullopt;
      }
      // At the root the parent is the path itself, so the walk stops there.
      if (p == p.parent_path()) break;
    }
    return std::system_category().message(error);
  }
  if (!S_ISDIR(st.st_mode)) return std::string("it is not a directory");
  switch (rule) {
    case FolderRule::runtime:
      if (st.st_uid != user) return "it belongs to user " + std::to_string(st.st_uid);
      if ((st.st_mode & 07777) != 0700) return "its mode is " + mode_text(st.st_mode) + ", not 0700";
      return std::nullopt;
    case FolderRule::users_own:
      return shared_with_others(st, user, false, false);
    case FolderRule::temporary:
      // A root-owned sticky folder such as /tmp at 01777 passes whatever its write bits are.
      if (st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0) return std::nullopt;
      return shared_with_others(st, user, false, false);
  }
  return std::nullopt;
}

}  // namespace quorvel::platform
