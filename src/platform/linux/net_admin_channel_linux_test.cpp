#include "platform/linux/net_admin_channel_linux.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace quorvel::platform::linux_net_admin {
namespace {

using namespace std::chrono_literals;

bool turns_true(const std::shared_ptr<Watch<bool>>& watch, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!watch->get() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  return watch->get();
}

// A reply waiting to be read is not the broker's end; its socket closing
// (the broker killed) is, and is seen without any call.
TEST(NetAdminChannel, EndedTurnsTrueOnlyWhenTheBrokerEndCloses) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  NetAdminChannel channel(pair[0]);
  const auto ended = channel.ended();
  ASSERT_EQ(::send(pair[1], "ok", 2, 0), 2);
  EXPECT_FALSE(turns_true(ended, 200ms)) << "a pending reply is no end";
  ::close(pair[1]);
  EXPECT_TRUE(turns_true(ended, 5000ms));
  ::close(pair[0]);
}

}  // namespace
}  // namespace quorvel::platform::linux_net_admin
