// Files only the current user may open: the ad-block root's private key.
// The restriction is in place before the first byte is written, so the
// secret is never readable by others, not even for a moment.
//
//   Status s = platform::write_private_file(folder / "rootCA-key.pem", pem);
//   Status t = platform::restrict_to_owner(existing_key);   // an older copy
//
// Linux: mode 0600 (no symbolic link followed). Windows: an access-control
// list with one entry, full access for the current user, that inherits
// nothing from the folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace quorvel::platform {

// Creates or truncates `path` and writes `bytes`; errors carry the OS text.
Status write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Gives an existing file the same restriction.
Status restrict_to_owner(const std::filesystem::path& path);

}  // namespace quorvel::platform
