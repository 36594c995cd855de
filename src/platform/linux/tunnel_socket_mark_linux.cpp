#include "platform/tunnel_socket_mark.h"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace quorvel::platform {

Status mark_tunnel_socket(std::intptr_t native_socket) {
  const std::uint32_t mark = kTunnelSocketMark;
  if (::setsockopt(static_cast<int>(native_socket), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    return AppError::other("Failed to mark the tunnel socket: " + std::system_category().message(errno));
  }
  return ok();
}

}  // namespace quorvel::platform
