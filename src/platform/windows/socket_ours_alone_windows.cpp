#include "platform/windows/socket_ours_alone_windows.h"

#include <string>

namespace quorvel::platform::windows {

Status make_ours_alone(SocketOptionCalls& calls, std::intptr_t socket, BoundSocket) {
  // The same for both kinds: a restart of the proxy binds again once its
  // old connections are gone, which an exclusive listener waits for.
  if (auto error = calls.set_int(socket, kSolSocket, kSoExclusiveAddrUse, 1)) {
    return AppError::other("Cannot keep the port to this program: " + calls.error_text(*error));
  }
  return ok();
}

}  // namespace quorvel::platform::windows
