// Windows Firewall rules cannot exempt one socket by a mark; the QUIC block
// there holds for the tunnel too.
#include "platform/tunnel_socket_mark.h"

namespace quorvel::platform {

Status mark_tunnel_socket(std::intptr_t) { return ok(); }

}  // namespace quorvel::platform
