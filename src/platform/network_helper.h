// The network helper: the process that does this program's privileged
// network work for it (Linux: the network-administration broker `quorvel`
// the program was started by, see linux/net_admin_channel_linux.h). Once it
// has stopped nothing of the tunnel can be made or put back any more, and
// every road that meets its end tells the user the same words (the path
// watch's PathLoss::HelperStopped): "Quorvel's network helper stopped.
// Restart Quorvel to connect."
//
//   if (platform::network_helper_stopped()) return AppError::tunnel(platform::network_helper_stopped_text());
//
// Windows (the program runs elevated itself) and a Linux process started
// without the broker have no helper: it never stops.
#pragma once

#include <string>

#include "platform/tunnel_path_watch.h"

namespace quorvel::platform {

// True once the helper this process was started with has ended; asks the
// OS each time (it does not wait).
bool network_helper_stopped();

// The words above.
inline std::string network_helper_stopped_text() { return std::string(path_loss_message(PathLoss::HelperStopped)); }

}  // namespace quorvel::platform
