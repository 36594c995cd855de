#include "platform/linux/net_admin_broker/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace quorvel::platform::net_admin_server {
namespace {

using net_admin_wire::Words;

// The broker's loop on one end of a socket pair, this process its program.
class BrokerLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair_), 0);
    ASSERT_TRUE(want_sender_credentials(pair_[0]));
  }
  void start(Peer peer) {
    loop_ = std::thread([this, peer] { serve(pair_[0], peer, 0); });
  }
  void TearDown() override {
    if (pair_[1] >= 0) ::close(pair_[1]);
    if (loop_.joinable()) loop_.join();  // the loop ends when our end closes
    ::close(pair_[0]);
  }
  Words ask(const Words& request, int fd = -1) {
    EXPECT_TRUE(net_admin_wire::send_message(pair_[1], request, fd));
    auto reply = net_admin_wire::receive_message(pair_[1]);
    EXPECT_TRUE(reply && !reply->closed);
    if (!reply) return {};
    if (reply->fd >= 0) ::close(reply->fd);
    return reply->words;
  }

  int pair_[2] = {-1, -1};
  std::thread loop_;
};

TEST_F(BrokerLoop, RefusesWhatIsOutsideItsSetAndKeepsServing) {
  start({::getpid(), ::getuid()});
  const std::vector<Words> refused = {
      {"run", "ip", "-4", "route", "add", "0.0.0.0/1", "dev", "lo", "metric", "5"},
      {"run", "nft", "delete", "table", "inet", "filter"},
      {"run", "ip", "neigh", "flush", "all"},
      {"run", "/bin/sh", "-c", "id"},
      {"tun", "10.64.0.2", "255.255.255.255", "1420", "1", "extra"},
  };
  for (const auto& request : refused) {
    const auto reply = ask(request);
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[0], "error");
    EXPECT_EQ(reply[1].rfind("Refused: ", 0), 0u) << reply[1];
  }
  // A descriptor beside a request that takes none is refused (and closed).
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_EQ(ask({"run", "ip", "-4", "route", "get", "127.0.0.1"}, pipe_fds[0])[0], "error");
  // A socket that is not UDP gets no mark.
  const auto marked = ask({"mark"}, pipe_fds[1]);
  EXPECT_EQ(marked, (Words{"error", "mark takes only a UDP socket"}));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  // Still serving: a lookup any user may make runs.
  if (system_tool("ip").empty()) GTEST_SKIP() << "no ip tool";
  const auto looked_up = ask({"run", "ip", "-4", "route", "get", "127.0.0.1"});
  ASSERT_EQ(looked_up.size(), 4u);
  EXPECT_EQ(looked_up[0], "ok");
  EXPECT_EQ(looked_up[1], "0");
  EXPECT_NE(looked_up[2].find("127.0.0.1"), std::string::npos);
}

TEST_F(BrokerLoop, AnswersOnlyTheProgramItStarted) {
  start({::getpid() + 1, ::getuid()});
  const auto reply = ask({"run", "ip", "-4", "route", "get", "127.0.0.1"});
  EXPECT_EQ(reply, (Words{"error", "Refused: the request does not come from the program the broker started"}));
}

// A program that sends requests and never reads a reply, then ends (a
// child of it may keep the socket, which this end stands for): the broker
// still sees the end at once, instead of sitting in a send nobody reads.
TEST_F(BrokerLoop, AProgramThatStopsReadingItsRepliesIsStillSeenToEnd) {
  int ended[2];
  ASSERT_EQ(::pipe2(ended, O_CLOEXEC), 0);
  std::promise<void> served;
  auto returned = served.get_future();
  loop_ = std::thread([&, peer = Peer{::getpid(), ::getuid(), ended[0]}] {
    serve(pair_[0], peer, 0);
    served.set_value();
  });
  // Refused at once (no tool runs), so replies come as fast as requests go.
  const Words request{"run", "ip", "neigh", "flush", "all"};
  int sent = 0;
  while (sent < 5000) {
    if (net_admin_wire::send_message(pair_[1], request, -1, false)) {
      ++sent;
      continue;
    }
    ASSERT_EQ(errno, EAGAIN);
    pollfd writable{pair_[1], POLLOUT, 0};
    if (::poll(&writable, 1, 300) != 1) break;  // the broker takes no more
  }
  EXPECT_GT(sent, 10);
  ASSERT_EQ(::write(ended[1], "x", 1), 1);  // the program's end
  const bool seen = returned.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(seen) << "the broker did not see its program end after " << sent << " unread replies";
  if (!seen) {
    ::close(pair_[1]);  // frees a broker stuck in its send
    pair_[1] = -1;
  }
  loop_.join();
  ::close(ended[0]);
  ::close(ended[1]);
}

// The record the keeper gets: it reads back as it was sent, and a route in
// it that the broker would not run is not read at all.
TEST(NetAdminMadeChanges, TheKeepersRecordReadsBackAndOnlyWithTheBrokersOwnRoutes) {
  MadeChanges made;
  made.adapter = 7;
  made.quic_table_user = 1000;
  made.routes = {{"ip", "-4", "route", "add", "203.0.113.5/32", "via", "192.0.2.1", "dev", "eth0", "proto", "81"},
                 {"ip", "-4", "route", "add", "0.0.0.0/1", "dev", "Quorvel", "metric", "5", "proto", "81"}};
  EXPECT_EQ(MadeChanges::decode(made.encode()), made);
  EXPECT_EQ(MadeChanges::decode(MadeChanges{}.encode()), MadeChanges{});
  auto foreign = made.encode();
  foreign.push_back("ip -4 route add 10.0.0.0/8 dev eth0");
  EXPECT_FALSE(MadeChanges::decode(foreign));
  foreign.back() = "ip -4 route del 203.0.113.5/32 dev eth0 proto 81";
  EXPECT_FALSE(MadeChanges::decode(foreign));
}

TEST(NetAdminWire, WordsSurviveTheirEncodingAndBrokenMessagesAreNotRead) {
  const Words words = {"run", "", std::string("a\0b", 3), std::string(1000, 'x')};
  EXPECT_EQ(net_admin_wire::decode(net_admin_wire::encode(words)), words);
  const std::string bytes = net_admin_wire::encode(words);
  EXPECT_FALSE(net_admin_wire::decode(bytes.substr(0, bytes.size() - 1)));
  EXPECT_FALSE(net_admin_wire::decode(std::string("\xff\xff\xff\x7f", 4)));
  EXPECT_FALSE(net_admin_wire::decode(net_admin_wire::encode(Words(net_admin_wire::kMaxWords + 1, "w"))));
}

}  // namespace
}  // namespace quorvel::platform::net_admin_server
