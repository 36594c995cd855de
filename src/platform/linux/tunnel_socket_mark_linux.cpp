#include "platform/tunnel_socket_mark.h"

#include <unistd.h>

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "platform/linux/net_admin_channel_linux.h"

namespace quorvel::platform {

Status mark_tunnel_socket(std::intptr_t native_socket) {
  // Under the broker it sets the mark on this very socket (passed beside the
  // request), so the socket the caller holds is the marked one.
  if (auto* broker = linux_net_admin::NetAdminChannel::get()) {
    auto reply = broker->call({"mark"}, static_cast<int>(native_socket));
    if (!reply) return AppError::other("Failed to mark the tunnel socket: " + reply.error().text());
    if (reply->fd >= 0) ::close(reply->fd);
    return ok();
  }
  const std::uint32_t mark = kTunnelSocketMark;
  if (::setsockopt(static_cast<int>(native_socket), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    return AppError::other("Failed to mark the tunnel socket: " + std::system_category().message(errno));
  }
  return ok();
}

}  // namespace quorvel::platform
