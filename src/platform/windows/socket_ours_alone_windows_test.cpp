#include "platform/windows/socket_ours_alone_windows.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace quorvel::platform::windows {
namespace {

using Call = std::tuple<std::intptr_t, int, int, int>;  // socket, level, name, value

class RecordedOptions : public SocketOptionCalls {
 public:
  std::optional<int> set_int(std::intptr_t socket, int level, int name, int value) override {
    calls.emplace_back(socket, level, name, value);
    return fail_with;
  }
  std::string error_text(int code) override { return "error " + std::to_string(code); }
  std::vector<Call> calls;
  std::optional<int> fail_with;
};

// The proxy's listener and the UDP sockets of the tunnel and the bonding
// channels: each asks for the exclusive use of its address, and none for
// the sharing SO_REUSEADDR allows any account on Windows.
TEST(SocketOursAloneWindowsTest, EveryBoundSocketTakesItsAddressExclusively) {
  for (BoundSocket kind : {BoundSocket::tcp_listener, BoundSocket::udp}) {
    RecordedOptions calls;
    ASSERT_TRUE(make_ours_alone(calls, 0x1a4, kind));
    EXPECT_EQ(calls.calls, (std::vector<Call>{{0x1a4, kSolSocket, kSoExclusiveAddrUse, 1}}))
        << static_cast<int>(kind);
    for (const auto& [socket, level, name, value] : calls.calls) EXPECT_NE(name, kSoReuseAddr);
  }
}

TEST(SocketOursAloneWindowsTest, ARefusedOptionFailsTheSocketInWords) {
  RecordedOptions calls;
  calls.fail_with = 10013;  // WSAEACCES
  auto alone = make_ours_alone(calls, 7, BoundSocket::udp);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().text(), "Cannot keep the port to this program: error 10013");
}

}  // namespace
}  // namespace quorvel::platform::windows
