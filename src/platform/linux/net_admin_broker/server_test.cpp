#include "platform/linux/net_admin_broker/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/mount.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <future>
#include <thread>

#include "platform/command_limits.h"
#include "platform/testing/misbehaving_commands.h"

namespace quorvel::platform::net_admin_server {
namespace {

namespace request = net_admin_request;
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

// Runs `body` on a thread of its own in a mount namespace of its own, where
// /usr/sbin (the first of the system folders the broker takes its tools
// from) is an empty folder of root's for the test's stand-ins; the rest of
// the process never sees it. Needs root.
void with_stand_in_system_folder(const std::function<void()>& body) {
  std::thread private_view([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/usr/sbin", "tmpfs", 0, "mode=0755") != 0) {
      ADD_FAILURE() << "cannot make a private /usr/sbin: " << std::strerror(errno);
      return;
    }
    body();
  });
  private_view.join();
}

// Kills what a stand-in noted (a runner that never answers would keep the
// test waiting for ever).
void kill_noted(const std::string& tool) {
  std::ifstream in(tool + ".pids");
  for (pid_t pid = 0; in >> pid;) ::kill(pid, SIGKILL);
}

// The broker's runner meets every misbehaviour of a tool: each is answered
// in words within its row (scaled down here), and the tool's whole process
// group ends with the answer.
TEST(NetAdminRunTool, EveryMisbehaviourIsAnsweredInWordsWithinItsRow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  std::vector<platform::CommandLimit> scaled(std::begin(platform::kCommandLimits), std::end(platform::kCommandLimits));
  for (auto& row : scaled) row.limit = std::chrono::milliseconds(300);
  with_stand_in_system_folder([&] {
    for (const auto& m : quorvel::testing::kMisbehaviours) {
      const std::string tool = quorvel::testing::write_stand_in("/usr/sbin/nft", m);
      const std::vector<std::string> argv{"nft", "list", "table", "inet", request::quic_table(::getuid())};
      const auto& row = platform::command_limit(argv, scaled);
      ToolOutput output;
      std::string error;
      const auto began = std::chrono::steady_clock::now();
      auto ran = std::async(std::launch::async, [&] { return run_tool(argv, 0, output, error, scaled); });
      const bool answered = ran.wait_for(row.limit + std::chrono::seconds(10)) == std::future_status::ready;
      const auto took = std::chrono::steady_clock::now() - began;
      if (!answered) kill_noted(tool);
      EXPECT_TRUE(answered) << m.what << ": no answer within its row and 10 s";
      EXPECT_FALSE(ran.get()) << m.what;
      EXPECT_EQ(error, quorvel::testing::expected_words(argv, m, row)) << m.what;
      EXPECT_LE(output.out.size() + output.err.size(), row.output) << m.what;
      EXPECT_TRUE(quorvel::testing::all_gone(tool)) << m.what << ": its group outlived the answer";
      std::cout << "figure: " << m.what << ": answered in "
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms (row "
                << row.limit.count() << " ms)" << std::endl;
    }
  });
}

// Through the broker's request path with nft's own row (15 s): a list that
// never ends and a deletion whose nft closes its output and goes on are
// both answered with the words within the row, side by side.
TEST(NetAdminRunTool, TheProgramsRequestsAreAnsweredWithinNftsRow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  with_stand_in_system_folder([&] {
    const std::string tool = "/usr/sbin/nft";
    std::ofstream(tool) << "#!/bin/sh\necho $$ >> \"$0.pids\"\n"
                           "if [ \"$1\" = delete ]; then exec >&- 2>&- </dev/null; fi\n"
                           "sleep 1000 &\necho $! >> \"$0.pids\"\nwait\n";
    ::chmod(tool.c_str(), 0755);
    const auto& row = platform::command_limit({"nft"});
    const auto table = request::quic_table(::getuid());
    const auto began = std::chrono::steady_clock::now();
    auto ask = [&](const char* verb) {
      return std::async(std::launch::async, [&, verb] {
        MadeChanges made;
        return handle({"run", "nft", verb, "table", "inet", table}, -1, 0, made).words;
      });
    };
    auto listed = ask("list");
    auto deleted = ask("delete");
    const auto bound = began + row.limit + std::chrono::seconds(15);
    const bool answered = listed.wait_until(bound) == std::future_status::ready &&
                          deleted.wait_until(bound) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - began;
    if (!answered) kill_noted(tool);
    EXPECT_TRUE(answered) << "no answer within nft's row and 15 s";
    const Words words{"error", "nft did not answer within 15 s and was stopped"};
    EXPECT_EQ(listed.get(), words) << "the list that never ends";
    EXPECT_EQ(deleted.get(), words) << "the deletion that closed its output and went on";
    EXPECT_TRUE(quorvel::testing::all_gone(tool)) << "a stand-in's group outlived its answer";
    std::cout << "figure: both answered within " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms (row " << row.limit.count() << " ms)" << std::endl;
  });
}

// What `nft -j list table inet Quorvel-BlockQUIC` printed (nft 1.0.6) for
// the table the earlier version's script made, and changes of it.
std::string legacy_listing(const std::string& rules, const std::string& chain_policy = "accept",
                           const std::string& more = "") {
  return R"({"nftables": [{"metainfo": {"version": "1.0.6", "release_name": "Lester Gooch #5", "json_schema_version": 1}}, )"
         R"({"table": {"family": "inet", "name": "Quorvel-BlockQUIC", "handle": 7}}, )"
         R"({"chain": {"family": "inet", "table": "Quorvel-BlockQUIC", "name": "output", "handle": 1, "type": "filter", )"
         R"("hook": "output", "prio": 0, "policy": ")" +
         chain_policy + R"("}})" + more + rules + "]}";
}
std::string rule(int handle, const std::string& expr) {
  return R"(, {"rule": {"family": "inet", "table": "Quorvel-BlockQUIC", "chain": "output", "handle": )" +
         std::to_string(handle) + R"(, "expr": )" + expr + "}}";
}
const std::string kMarkAccept =
    R"([{"match": {"op": "==", "left": {"meta": {"key": "mark"}}, "right": 1364590593}}, {"accept": null}])";
const std::string kQuicDrop =
    R"([{"match": {"op": "==", "left": {"payload": {"protocol": "udp", "field": "dport"}}, "right": 443}}, {"drop": null}])";

// The legacy table goes only when it holds exactly the earlier version's
// rule, and then by the handle it was listed with; each change of it is a
// row that stays.
TEST(NetAdminLegacyQuicTable, OnlyTheEarlierVersionsExactTableIsDeleted) {
  const std::string exact = rule(2, kMarkAccept) + rule(3, kQuicDrop);
  struct Case {
    const char* what;
    int listed_status;
    std::string listing;
    bool deleted;
  };
  const Case cases[] = {
      {"the earlier version's table", 0, legacy_listing(exact), true},
      {"no such table", 1, "", false},
      {"a rule added", 0, legacy_listing(exact + rule(4, R"([{"accept": null}])")), false},
      {"the drop only", 0, legacy_listing(rule(3, kQuicDrop)), false},
      {"the rules swapped", 0, legacy_listing(rule(3, kQuicDrop) + rule(2, kMarkAccept)), false},
      {"another port", 0,
       legacy_listing(rule(2, kMarkAccept) + rule(3, std::string(kQuicDrop).replace(kQuicDrop.find("443"), 3, "8443"))),
       false},
      {"a per-user rule", 0,
       legacy_listing(rule(2, kMarkAccept) +
                      rule(3, R"([{"match": {"op": "==", "left": {"meta": {"key": "skuid"}}, "right": 1000}}, )"
                              R"({"match": {"op": "==", "left": {"payload": {"protocol": "udp", "field": "dport"}}, )"
                              R"("right": 443}}, {"drop": null}])")),
       false},
      {"a chain whose policy drops", 0, legacy_listing(exact, "drop"), false},
      {"a set beside it", 0,
       legacy_listing(exact, "accept",
                      R"(, {"set": {"family": "inet", "name": "s", "table": "Quorvel-BlockQUIC", "type": "ipv4_addr", )"
                      R"("handle": 4}})"),
       false},
      {"a listing cut short", 0, legacy_listing(exact).substr(0, 200), false},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<std::string>> calls;
    const bool deleted = remove_legacy_quic_table([&](const std::vector<std::string>& argv, ToolOutput& out,
                                                      std::string&) {
      calls.push_back(argv);
      out.exit_code = argv[1] == "-j" ? c.listed_status : 0;
      if (argv[1] == "-j") out.out = c.listing;
      return true;
    });
    EXPECT_EQ(deleted, c.deleted) << c.what;
    std::vector<std::vector<std::string>> expected{{"nft", "-j", "list", "table", "inet", "Quorvel-BlockQUIC"}};
    if (c.deleted) expected.push_back({"nft", "delete", "table", "inet", "handle", "7"});
    EXPECT_EQ(calls, expected) << c.what;
  }
}

// Runs `body` on a thread of its own in a network namespace of its own, so
// that the real nft there changes nothing of the host's. Needs root.
void in_private_network(const std::function<void()>& body) {
  std::thread own([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot make a network namespace: " << std::strerror(errno);
      return;
    }
    body();
  });
  own.join();
}

// With the real nft: the earlier version's table, made by its own script,
// goes; the same table with a rule added, and a user's table of now, stay.
TEST(NetAdminLegacyQuicTable, TheRealTableGoesAndAChangedOneStays) {
  if (::geteuid() != 0 || system_tool("nft").empty()) GTEST_SKIP() << "needs root and nft";
  in_private_network([] {
    auto nft = [](const std::vector<std::string>& argv) {
      std::vector<std::string> full{"nft"};
      full.insert(full.end(), argv.begin(), argv.end());
      ToolOutput out;
      std::string error;
      const bool ran = run_tool(full, 0, out, error);
      return ran && out.exit_code == 0 ? out.out : std::string("failed: ") + error + out.err;
    };
    const std::string earlier =
        "add table inet Quorvel-BlockQUIC; delete table inet Quorvel-BlockQUIC; add table inet Quorvel-BlockQUIC; "
        "add chain inet Quorvel-BlockQUIC output { type filter hook output priority 0; policy accept; }; "
        "add rule inet Quorvel-BlockQUIC output meta mark 0x51560001 accept; "
        "add rule inet Quorvel-BlockQUIC output udp dport 443 drop";
    ASSERT_EQ(nft({earlier}), "");
    const std::string users = request::quic_block_script(1000, request::kQuicPort);
    ASSERT_EQ(nft({users}), "");
    EXPECT_TRUE(remove_legacy_quic_table(0));
    EXPECT_EQ(nft({"list", "tables"}), "table inet Quorvel-BlockQUIC-1000\n") << "only the legacy table went";
    ASSERT_EQ(nft({earlier + "; add rule inet Quorvel-BlockQUIC output tcp dport 80 drop"}), "");
    EXPECT_FALSE(remove_legacy_quic_table(0));
    EXPECT_NE(nft({"list", "tables"}).find("table inet Quorvel-BlockQUIC\n"), std::string::npos)
        << "a changed table is not the earlier version's";
  });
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
