// ensure_elevated: the first thing the process does. An elevated process
// goes on to the start-up sequence; any other asks the platform to start the
// same executable elevated with the same arguments and ends.
//
//   int main() {
//     auto elevation = platform::make_elevation();
//     return app::ensure_elevated(*elevation, [] { return app::run(...); });
//   }
//
// Exit statuses: `run`'s status when elevated; when the relaunch was
// accepted, the platform's relaunched_exit_status (0, or the elevated
// copy's own status where it is waited for); 1 when it was refused; 101
// when the executable's own path is unknown ("Failed to get current exe
// path" and the cause on stderr).
#pragma once

#include <functional>
#include <iosfwd>

#include "platform/elevation.h"

namespace quorvel::app {

int ensure_elevated(platform::Elevation& elevation, const std::function<int()>& run, std::ostream& err);

}  // namespace quorvel::app
