// setsockopt for the exclusive-address decision of
// socket_ours_alone_windows.cpp.
#include <winsock2.h>

#include <string>

#include "platform/socket_ours_alone.h"
#include "platform/windows/socket_ours_alone_windows.h"
#include "platform/windows/win32_text.h"

namespace quorvel::platform {
namespace {

// The shared decision code uses its own constants; these checks stop the build if they differ from
// Winsock's.
static_assert(windows::kSolSocket == SOL_SOCKET);
static_assert(windows::kSoReuseAddr == SO_REUSEADDR);
static_assert(windows::kSoExclusiveAddrUse == SO_EXCLUSIVEADDRUSE);

class Win32SocketOptions : public windows::SocketOptionCalls {
 public:
  // Returns nullopt on success, otherwise the Winsock code from WSAGetLastError, which
  // make_ours_alone can turn into text through error_text.
  std::optional<int> set_int(std::intptr_t socket, int level, int name, int value) override {
    if (::setsockopt(static_cast<SOCKET>(socket), level, name, reinterpret_cast<const char*>(&value),
                     sizeof value) == 0) {
      return std::nullopt;
    }
    return ::WSAGetLastError();
  }
  std::string error_text(int code) override { return windows::os_text(static_cast<DWORD>(code)); }
};

}  // namespace

// The Win32 calls object lives on the stack for this call only; the decision itself is made in
// windows::make_ours_alone.
Status make_socket_ours_alone(std::intptr_t native_socket, BoundSocket kind) {
  Win32SocketOptions calls;
  return windows::make_ours_alone(calls, native_socket, kind);
}

}  // namespace quorvel::platform
