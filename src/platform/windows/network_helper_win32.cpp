// The program runs elevated and does its network work itself: there is no
// helper to stop.
#include "platform/network_helper.h"

namespace quorvel::platform {

bool network_helper_stopped() { return false; }

}  // namespace quorvel::platform
