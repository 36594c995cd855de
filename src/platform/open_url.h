// Opens a web address with the user's default browser (the OAuth sign-in
// page, links the page opens in a new window). Only http and https
// addresses are opened; anything else could start an arbitrary handler.
//
//   Status opened = platform::open_url(runner, "https://example.org/");
#pragma once

#include <string_view>

#include "platform/command_runner.h"
#include "util/result.h"

namespace quorvel::platform {

// True for absolute "http://" or "https://" addresses (scheme in any case)
// without control characters or blanks.
bool is_openable_url(std::string_view url);

// Linux: `xdg-open <url>`, run as the invoking user when the program runs
// elevated for one (linux/open_url_linux.h). Blocks until the opener
// returns.
Status open_url(CommandRunner& runner, std::string_view url);

}  // namespace quorvel::platform
