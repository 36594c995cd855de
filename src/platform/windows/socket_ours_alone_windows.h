// The Windows socket options that keep a bound address and port ours
// alone, apart from the Win32 call so that the calls are recorded and
// checked on any platform: SO_EXCLUSIVEADDRUSE set to 1 at level
// SOL_SOCKET, for a TCP listener and a UDP socket alike, and nothing else.
// Without it (and all the more with SO_REUSEADDR) a later bind of the same
// port by any account succeeds beside ours, and which socket gets the
// traffic is not defined.
//
//   Win32SocketOptions calls;           // setsockopt (socket_ours_alone_win32.cpp)
//   Status s = windows::make_ours_alone(calls, socket, BoundSocket::udp);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/socket_ours_alone.h"

namespace quorvel::platform::windows {

inline constexpr int kSolSocket = 0xffff;                  // SOL_SOCKET
inline constexpr int kSoReuseAddr = 0x0004;                // SO_REUSEADDR
inline constexpr int kSoExclusiveAddrUse = ~kSoReuseAddr;  // SO_EXCLUSIVEADDRUSE

class SocketOptionCalls {
 public:
  virtual ~SocketOptionCalls() = default;
  // setsockopt with an int value; nothing on success, else WSAGetLastError().
  virtual std::optional<int> set_int(std::intptr_t socket, int level, int name, int value) = 0;
  // The OS's text for a WSA error code.
  virtual std::string error_text(int code) = 0;
};

Status make_ours_alone(SocketOptionCalls& calls, std::intptr_t socket, BoundSocket kind);

}  // namespace quorvel::platform::windows
