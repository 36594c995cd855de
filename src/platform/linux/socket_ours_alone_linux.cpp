#include "platform/socket_ours_alone.h"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace quorvel::platform {

Status make_socket_ours_alone(std::intptr_t native_socket, BoundSocket kind) {
  if (kind == BoundSocket::udp) return ok();
  // A listening TCP port is refused to every other bind on Linux, option or
  // not; the option only stops the port's own TIME_WAIT leftovers from
  // refusing the program's next start.
  const int on = 1;
  if (::setsockopt(static_cast<int>(native_socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return AppError::other("Cannot keep the port to this program: " + std::system_category().message(errno));
  }
  return ok();
}

}  // namespace quorvel::platform
