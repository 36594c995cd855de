/*
 * Tests the Linux socket-owner back end in two ways. Live tests build real loopback sockets and
 * check that the netlink look-up, the /proc tables and LinuxLocalSocketOwners all name the same
 * owner. They also check that a peer under another uid is named as that uid, and that a time-wait
 * remnant is named as no one. Recorded tests feed the parsers text tables and hand-built netlink
 * answers, checking each field's width and each error code's range without needing a kernel.
 */
#include "platform/linux/local_socket_owner_linux.h"

#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

namespace quorvel::platform {
namespace {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;

// make_address without an error_code throws on text it cannot parse, so a typo here fails the test
// with an exception rather than a wrong endpoint.
tcp::endpoint ep(const char* address, unsigned short port) { return {ip::make_address(address), port}; }

// A listener, a connection to it and its accepted end, on loopback.
struct Loopback {
  boost::asio::io_context io;
  // Port 0 lets the kernel pick a free port. The acceptor is opened, bound and listening once
  // constructed, and io is declared first because these members are built in declaration order
  // from it.
  tcp::acceptor acceptor{io, ep("127.0.0.1", 0)};
  tcp::socket client{io};
  tcp::socket accepted{io};
  // Connecting before accepting works on one thread: the kernel completes the handshake against
  // the listening socket and queues it, so the later accept returns at once.
  Loopback() {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(accepted);
  }
};

TEST(LinuxLocalSocketOwnersTest, TellsTheOwnerOfAConnectionAndOfAListenerFromBothSources) {
  Loopback net;
  // An account is expected as the decimal uid, the same text every comparison below uses.
  const std::string me = std::to_string(::geteuid());
  LinuxLocalSocketOwners owners;
  EXPECT_EQ(owners.current_user().account, me);
  // The browser's socket (its local end, its peer), our accepted one, the listener.
  auto browser = owners.connection_owner(net.client.local_endpoint(), net.client.remote_endpoint());
  ASSERT_TRUE(browser && *browser);
  EXPECT_EQ((*browser)->account, me);
  auto listener = owners.listener_owner(net.acceptor.local_endpoint());
  ASSERT_TRUE(listener && *listener);
  EXPECT_EQ((*listener)->account, me);
  SocketOwner found;
  // peer_is_current_user is given our accepted socket's ends and looks up the socket at the other
  // end, filling found with its owner.
  EXPECT_TRUE(peer_is_current_user(owners, net.accepted.local_endpoint(), net.accepted.remote_endpoint(), &found));
  EXPECT_EQ(found.account, me);

  // Each source alone says the same.
  auto diag = LinuxLocalSocketOwners::ask_sock_diag(net.client.local_endpoint(), net.client.remote_endpoint());
  ASSERT_TRUE(diag) << diag.error().text();
  ASSERT_TRUE(*diag);
  EXPECT_EQ(**diag, ::geteuid());
  auto tables = LinuxLocalSocketOwners::read_proc_tables();
  ASSERT_TRUE(tables);
  EXPECT_EQ(connection_uid(*tables, net.client.local_endpoint(), net.client.remote_endpoint()), ::geteuid());
  EXPECT_EQ(listener_uid(*tables, net.acceptor.local_endpoint()), ::geteuid());

  // A pair no socket has, and a port nobody listens on.
  auto nothing = owners.connection_owner(ep("127.0.0.1", 9), net.client.remote_endpoint());
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  const auto port = net.acceptor.local_endpoint();
  // The accepted socket still has the listener's port as its local end after the close, so
  // listener_owner must not take it for a listener.
  net.acceptor.close();
  auto gone = owners.listener_owner(port);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST(LinuxLocalSocketOwnersTest, AnotherAccountsConnectionIsNamedAsTheirs) {
  // Only root can switch the child to another uid with setresuid, so the test is skipped for
  // anyone else.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, ep("127.0.0.1", 0));
  const auto port = acceptor.local_endpoint().port();
  int ready[2];
  // The pipe tells the parent that the child's connect has finished before it looks the connection
  // up.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The group ids go first: after setresuid leaves root, the process could no longer change
    // them.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Exit codes 1 and 2 mark where the child failed; the parent expects 0.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(2);
    (void)::write(ready[1], "x", 1);
    char c;
    (void)::read(fd, &c, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  tcp::socket accepted(io);
  acceptor.accept(accepted);
  LinuxLocalSocketOwners owners;
  SocketOwner found;
  // The peer runs as uid 65534 rather than as root, so the answer is false, yet found is still
  // filled with the peer's account.
  EXPECT_FALSE(peer_is_current_user(owners, accepted.local_endpoint(), accepted.remote_endpoint(), &found));
  EXPECT_EQ(found.account, "65534");
  auto tables = LinuxLocalSocketOwners::read_proc_tables();
  ASSERT_TRUE(tables);
  // The child's socket is seen from its own side, so the accepted socket's ends are swapped.
  EXPECT_EQ(connection_uid(*tables, accepted.remote_endpoint(), accepted.local_endpoint()), 65534u);
  accepted.close();
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Recorded from a machine with a listener on 127.0.0.1:9898 (uid 1000), a
// browser's connection to it (uid 1001), another listener on 0.0.0.0:8080,
// and in tcp6 a dual-stack listener on [::]:7070 with a v4-mapped
// connection to it.
constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:26AA 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 41 1 0 100 0 0 10 0\n"
    "   1: 0100007F:C350 0100007F:26AA 01 00000000:00000000 00:00000000 00000000  1001        0 42 1 0 20 4 30 10 -1\n"
    "   2: 0100007F:26AA 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 43 1 0 20 4 30 10 -1\n"
    "   3: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 44 1 0 100 0 0 10 0\n"
    "   4: garbage\n";
// The second entry is a v4-mapped connection to the dual-stack listener; the cases below find it
// both as plain IPv4 and as mapped.
constexpr const char* kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:1B9E 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000   997        0 45 1 0 100 0 0 10 0\n"
    "   1: 0000000000000000FFFF00000100007F:1B9E 0000000000000000FFFF00000100007F:D431 01 00000000:00000000 "
    "00:00000000 00000000   997        0 46 1 0 20 4 30 10 -1\n";

TEST(LinuxLocalSocketOwnersTest, ReadsTheProcTables) {
  auto entries = parse_proc_net_tcp(kTcp);
  auto six = parse_proc_net_tcp(kTcp6);
  entries.insert(entries.end(), six.begin(), six.end());
  // kTcp gives 4 entries (its heading and the "garbage" line are skipped) and kTcp6 gives 2, so 6
  // in all.
  ASSERT_EQ(entries.size(), 6u);
  const struct {
    const char* what;
    std::optional<uid_t> got;
    std::optional<uid_t> want;
  } cases[] = {
      {"the browser's socket", connection_uid(entries, ep("127.0.0.1", 50000), ep("127.0.0.1", 9898)), 1001},
      {"the proxy's accepted socket", connection_uid(entries, ep("127.0.0.1", 9898), ep("127.0.0.1", 50000)), 1000},
      {"a pair nobody has", connection_uid(entries, ep("127.0.0.1", 50001), ep("127.0.0.1", 9898)), std::nullopt},
      {"a listener is no connection", connection_uid(entries, ep("127.0.0.1", 9898), ep("0.0.0.0", 0)), std::nullopt},
      {"the proxy's listener", listener_uid(entries, ep("127.0.0.1", 9898)), 1000},
      {"a wildcard listener", listener_uid(entries, ep("127.0.0.1", 8080)), 0},
      {"a dual-stack wildcard listener", listener_uid(entries, ep("127.0.0.1", 7070)), 997},
      {"a v4-mapped connection, asked as IPv4", connection_uid(entries, ep("127.0.0.1", 7070), ep("127.0.0.1", 54321)),
       997},
      {"a v4-mapped connection, asked as mapped",
       connection_uid(entries, ep("::ffff:127.0.0.1", 7070), ep("::ffff:127.0.0.1", 54321)), 997},
      {"no listener", listener_uid(entries, ep("127.0.0.1", 9899)), std::nullopt},
  };
  // Each case's name is streamed in, so a failure says which lookup went wrong.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(LinuxLocalSocketOwnersTest, AsksTheKernelForTheExactPairAndReadsItsAnswer) {
  // The local end is plain IPv4 and the peer v4-mapped; both must end up in one family.
  const auto request = inet_diag_request(ep("127.0.0.1", 50000), ep("::ffff:127.0.0.1", 9898), 7);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } sent;
  // The request is exactly a netlink header followed by one inet_diag_req_v2, nothing after it.
  ASSERT_EQ(request.size(), sizeof sent);
  std::memcpy(&sent, request.data(), sizeof sent);
  EXPECT_EQ(sent.header.nlmsg_type, SOCK_DIAG_BY_FAMILY);
  EXPECT_EQ(sent.header.nlmsg_flags, NLM_F_REQUEST) << "one socket, not a dump";
  EXPECT_EQ(sent.header.nlmsg_seq, 7u);
  EXPECT_EQ(sent.req.sdiag_family, AF_INET) << "a v4-mapped peer is asked as IPv4";
  EXPECT_EQ(sent.req.sdiag_protocol, IPPROTO_TCP);
  EXPECT_EQ(ntohs(sent.req.id.idiag_sport), 50000);
  EXPECT_EQ(ntohs(sent.req.id.idiag_dport), 9898);
  // An IPv4 address sits in the first word of the four-word address arrays, in network order.
  EXPECT_EQ(ntohl(sent.req.id.idiag_src[0]), INADDR_LOOPBACK);
  EXPECT_EQ(ntohl(sent.req.id.idiag_dst[0]), INADDR_LOOPBACK);
  // With no cookie given, the kernel matches the socket by its address pair alone.
  EXPECT_EQ(sent.req.id.idiag_cookie[0], INET_DIAG_NOCOOKIE);
  EXPECT_EQ(sent.req.id.idiag_cookie[1], INET_DIAG_NOCOOKIE);

  // Builds one netlink message: the buffer is NLMSG_SPACE long (aligned), while nlmsg_len is
  // NLMSG_LENGTH (unaligned), and the payload starts at NLMSG_HDRLEN.
  auto answer = [](std::uint16_t type, std::uint32_t seq, const void* payload, std::size_t size) {
    std::vector<std::uint8_t> bytes(NLMSG_SPACE(size));
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(size));
    header.nlmsg_type = type;
    header.nlmsg_seq = seq;
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + NLMSG_HDRLEN, payload, size);
    return bytes;
  };
  inet_diag_msg msg{};
  msg.idiag_uid = 1001;
  auto found = answer(SOCK_DIAG_BY_FAMILY, 7, &msg, sizeof msg);
  auto uid = uid_from_inet_diag_answer(found.data(), found.size(), 7);
  ASSERT_TRUE(uid && *uid);
  EXPECT_EQ(**uid, 1001u);
  nlmsgerr none{};
  none.error = -ENOENT;
  auto missing = answer(NLMSG_ERROR, 7, &none, sizeof none);
  auto no_socket = uid_from_inet_diag_answer(missing.data(), missing.size(), 7);
  ASSERT_TRUE(no_socket);
  EXPECT_FALSE(*no_socket);
  nlmsgerr refused{};
  refused.error = -EPERM;
  auto denied = answer(NLMSG_ERROR, 7, &refused, sizeof refused);
  EXPECT_FALSE(uid_from_inet_diag_answer(denied.data(), denied.size(), 7));
  // The same bytes with sequence 8 expected are rejected as the answer to another request.
  EXPECT_FALSE(uid_from_inet_diag_answer(found.data(), found.size(), 8)) << "another request's answer";
  // A header plus 3 bytes cuts the inet_diag_msg short and must be an error, not a uid.
  EXPECT_FALSE(uid_from_inet_diag_answer(found.data(), sizeof(nlmsghdr) + 3, 7)) << "cut short";
}

// Every field of a table line is read within its width: a wider value is
// not wrapped into another (4294967296 is no uid 0, a 9-digit state no
// listener), and a time-wait entry, which the kernel shows with uid 0, has
// no owner.
TEST(LinuxLocalSocketOwnersTest, ProcTableFieldsAreReadWithinTheirWidths) {
  // Builds a table with its heading and one entry, varying only the fields under test; the rest
  // stay fixed valid values.
  auto line = [](const char* local, const char* remote, const char* state, const char* timer, const char* uid) {
    return std::string("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                       "inode\n   0: ") +
           local + " " + remote + " " + state + " 00000000:00000000 " + timer + ":00000000 00000000 " + uid +
           "        0 42 1 0 20 4 30 10 -1\n";
  };
  const char* browser = "0100007F:C350";
  const char* proxy = "0100007F:26AA";
  struct Case {
    const char* what;
    std::string text;
    // Inner nothing: the line parses but names no owner, as for a time-wait entry.
    std::optional<std::optional<uid_t>> uid;  // outer nothing: the line is not read
  };
  const Case cases[] = {
      {"an established socket", line(browser, proxy, "01", "00", "1001"), std::optional<uid_t>(1001)},
      {"the widest uid", line(browser, proxy, "01", "00", "4294967295"), std::optional<uid_t>(4294967295u)},
      {"a uid one past its width", line(browser, proxy, "01", "00", "4294967296"), std::nullopt},
      {"a uid far past its width", line(browser, proxy, "01", "00", "18446744073709551616"), std::nullopt},
      {"a negative uid", line(browser, proxy, "01", "00", "-1"), std::nullopt},
      {"a state wider than a byte", line(browser, proxy, "10000000A", "00", "1001"), std::nullopt},
      {"a port wider than 16 bits", line("0100007F:1C350", proxy, "01", "00", "1001"), std::nullopt},
      {"an address word wider than 32 bits", line("10100007F:C350", proxy, "01", "00", "1001"), std::nullopt},
      {"a timer wider than a byte", line(browser, proxy, "01", "100", "1001"), std::nullopt},
      {"a time-wait remnant", line(browser, proxy, "06", "03", "0"), std::optional<uid_t>()},
      {"a time-wait remnant of a FIN_WAIT2 close", line(browser, proxy, "05", "03", "0"), std::optional<uid_t>()},
  };
  for (const auto& c : cases) {
    const auto entries = parse_proc_net_tcp(c.text);
    if (!c.uid) {
      EXPECT_TRUE(entries.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(entries.size(), 1u) << c.what;
    EXPECT_EQ(entries[0].uid, *c.uid) << c.what;
    // connection_uid on the single entry must give the same answer, so a time-wait match yields
    // nothing rather than uid 0.
    EXPECT_EQ(connection_uid(entries, ep("127.0.0.1", 50000), ep("127.0.0.1", 9898)), *c.uid) << c.what;
  }
}

// What an answer says, read with its ranges checked: an error code outside
// the errno range (INT_MIN, whose negation overflows) is a malformed answer,
// and a time-wait remnant names no owner.
TEST(LinuxLocalSocketOwnersTest, TheKernelsAnswerIsReadWithinItsRanges) {
  auto answer = [](std::uint16_t type, const void* payload, std::size_t size) {
    std::vector<std::uint8_t> bytes(NLMSG_SPACE(size));
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(size));
    header.nlmsg_type = type;
    header.nlmsg_seq = 7;
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + NLMSG_HDRLEN, payload, size);
    return bytes;
  };
  auto error_answer = [&](int code) {
    nlmsgerr e{};
    e.error = code;
    return answer(NLMSG_ERROR, &e, sizeof e);
  };
  // A socket answer with only the timer and uid set; timer 3 marks a time-wait remnant.
  auto socket_answer = [&](std::uint8_t timer, std::uint32_t uid) {
    inet_diag_msg msg{};
    msg.idiag_timer = timer;
    msg.idiag_uid = uid;
    return answer(SOCK_DIAG_BY_FAMILY, &msg, sizeof msg);
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::optional<uid_t> owner;
    std::string error;  // empty: an answer
  };
  const Case cases[] = {
      {"a socket", socket_answer(0, 1001), 1001, ""},
      {"a socket in its retransmit timer", socket_answer(1, 1001), 1001, ""},
      {"a time-wait remnant", socket_answer(3, 0), std::nullopt, ""},
      {"no such socket", error_answer(-ENOENT), std::nullopt, ""},
      {"a refusal", error_answer(-EPERM), std::nullopt, "sock_diag: " + std::string(std::strerror(EPERM))},
      {"INT_MIN", error_answer(std::numeric_limits<int>::min()), std::nullopt,
       "sock_diag: an error answer with no error in it (-2147483648)"},
      {"below the errno range", error_answer(-4096), std::nullopt,
       "sock_diag: an error answer with no error in it (-4096)"},
      {"an acknowledgement", error_answer(0), std::nullopt, "sock_diag: an error answer with no error in it (0)"},
      {"a positive code", error_answer(5), std::nullopt, "sock_diag: an error answer with no error in it (5)"},
  };
  for (const auto& c : cases) {
    auto got = uid_from_inet_diag_answer(c.bytes.data(), c.bytes.size(), 7);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().text(), c.error) << c.what;
      continue;
    }
    // got.error() is streamed only when the assertion fails, that is, when got holds an error.
    ASSERT_TRUE(got) << c.what << ": " << got.error().text();
    EXPECT_EQ(*got, c.owner) << c.what;
  }
}

// A browser's connection that ends right after its connect leaves only the
// kernel's time-wait remnant of its socket, shown with uid 0 in both
// sources: its owner is not told (it is no one's), not taken for root's.
TEST(LinuxLocalSocketOwnersTest, AConnectionThatHasEndedHasNoOwnerToTell) {
  Loopback net;
  const auto browser = net.client.local_endpoint();
  const auto proxy = net.client.remote_endpoint();
  // In TCP the end that closes first is the one that waits out TIME_WAIT, so the browser's end
  // becomes the remnant.
  net.client.close();  // the browser ends first: its end waits out TIME_WAIT
  net.accepted.close();
  // True once /proc lists the browser's pair with no uid, meaning the remnant is visible and
  // judged ownerless.
  auto remnant_in_table = [&] {
    auto tables = LinuxLocalSocketOwners::read_proc_tables();
    if (!tables) return false;
    return std::any_of(tables->begin(), tables->end(), [&](const ProcTcpEntry& e) {
      return e.local == browser && e.remote == proxy && !e.uid;
    });
  };
  // The remnant may take a moment to appear, so the test polls every 5 ms for up to 10 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!remnant_in_table() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(remnant_in_table()) << "the browser's end never went to TIME_WAIT";
  auto diag = LinuxLocalSocketOwners::ask_sock_diag(browser, proxy);
  ASSERT_TRUE(diag) << diag.error().text();
  // **diag is read only when the assertion fails, and it fails only when *diag holds a uid.
  EXPECT_FALSE(*diag) << "sock_diag named uid " << **diag;
  LinuxLocalSocketOwners owners;
  auto owner = owners.connection_owner(browser, proxy);
  ASSERT_TRUE(owner) << owner.error().text();
  EXPECT_FALSE(*owner) << "named " << (*owner)->account;
  // found starts as "x" so that the check below proves the call cleared it.
  SocketOwner found{"x"};
  // Seen from the proxy's end, the peer is the browser's remnant; it must not be taken for root,
  // the current user here or not.
  EXPECT_FALSE(peer_is_current_user(owners, proxy, browser, &found));
  EXPECT_EQ(found.account, "") << "an owner not told is no one's";
}

}  // namespace
}  // namespace quorvel::platform
