#include "app/elevation.h"

#include <ostream>

namespace quorvel::app {

int ensure_elevated(platform::Elevation& elevation, const std::function<int()>& run, std::ostream& err) {
  if (elevation.is_elevated()) return run();
  auto executable = elevation.current_executable();
  if (!executable) {
    err << "Failed to get current exe path: " << executable.error().display() << std::endl;
    return 101;
  }
  auto outcome = elevation.relaunch_elevated(*executable, elevation.arguments());
  return outcome == platform::RelaunchOutcome::Accepted ? elevation.relaunched_exit_status() : 1;
}

}  // namespace quorvel::app
