// The Linux opener of web addresses, with the user it runs the browser as
// made explicit for tests.
//
//   auto argv = open_url_argv("https://example.org/", folders.invoking_user());
//   // {"xdg-open", url}, or as that user: {"setpriv", "--reuid=1000", ...}
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/known_folders_linux.h"
#include "platform/open_url.h"

namespace quorvel::platform {

// `xdg-open <url>`; run elevated for another user (pkexec, sudo), the
// opener and the browser it starts run as that user, with that user's home:
// a browser must not run as root (most refuse to, and it would be the
// user's web content with root's rights).
std::vector<std::string> open_url_argv(std::string_view url,
                                       const std::optional<LinuxKnownFolders::InvokingUser>& as_user);

// open_url with the user to open as given.
Status open_url_as(CommandRunner& runner, std::string_view url,
                   const std::optional<LinuxKnownFolders::InvokingUser>& as_user);

}  // namespace quorvel::platform
