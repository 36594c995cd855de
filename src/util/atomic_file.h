// Whole-file replacement that a crash or a concurrent reader never sees
// half done: the new content goes to a temporary file in the same folder,
// is flushed to disk and then renamed over the old file. Replacements of
// one path are serialised within the process.
//
//   Status s = write_file_atomically(dir / "preferences.json", text);
//   if (!s) ... s.error().text() is the OS's reason ("Permission denied")
//
// The file is readable by its owner only (0600): these files hold a user's
// history and choices, not something for other local users.
//
// `prepare` (optional) runs on the finished temporary file before the
// rename, e.g. to hand it to another owner. A successful write also removes
// temporary files that writers killed midway left beside the target.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quorvel {

Status write_file_atomically(const std::filesystem::path& target, std::string_view contents,
                             const std::function<Status(const std::filesystem::path&)>& prepare = {});

// Removes the temporary files that writers of `target` killed before their
// rename left beside it (those whose process is gone); for a start-up that
// may not write the file at all.
void remove_stale_temporaries(const std::filesystem::path& target);

// The whole file, or nullopt when it is missing or cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace quorvel
