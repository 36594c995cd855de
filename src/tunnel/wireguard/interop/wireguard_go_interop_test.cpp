// Our protocol object against Debian's wireguard-go, at the datagram level:
// wireguard-go runs in a network namespace this test creates, and the test
// talks to it over that namespace's loopback from a UDP socket opened inside
// it. Both roles are covered: we initiate and ping through the peer's
// interface, and the peer initiates (its ping reaches us) and we answer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include "platform/command_runner.h"
#include "tunnel/wireguard/tunnel.h"
#include "util/base64.h"
#include "util/clock.h"

namespace quorvel::wireguard {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The peer's address on its interface inside the namespace.
constexpr const char* kPeerAddress = "10.99.0.2";
// Our tunnel address, the only one the peer routes to us (allowed-ips /32).
constexpr const char* kOurAddress = "10.99.0.1";
constexpr int kPeerPort = 51820;

// The Internet checksum: big-endian 16-bit words are summed, an odd last byte is padded as the
// high byte, carries are folded back in, and the result is inverted. For example, the words 0x4500
// and 0x0054 sum to 0x4554, giving 0xbaab.
std::uint16_t checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (size % 2) sum += data[size - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4 ICMP echo message (type 8 request, 0 reply).
Bytes icmp_echo(const char* from, const char* to, std::uint8_t type, std::uint16_t id, std::uint16_t seq,
                std::size_t payload) {
  // A 20-byte IPv4 header with no options, an 8-byte ICMP header, then payload bytes 0, 1, 2 and
  // so on.
  Bytes p(20 + 8 + payload, 0);
  // 0x45 means version 4 with a header of five 32-bit words. TTL is 64, and protocol 1 is ICMP.
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 1;
  inet_pton(AF_INET, from, p.data() + 12);
  inet_pton(AF_INET, to, p.data() + 16);
  // Computed while bytes 10 and 11 are still zero, as the checksum requires.
  std::uint16_t c = checksum(p.data(), 20);
  p[10] = c >> 8;
  p[11] = c & 0xff;
  p[20] = type;
  p[24] = id >> 8;
  p[25] = id & 0xff;
  p[26] = seq >> 8;
  p[27] = seq & 0xff;
  for (std::size_t i = 0; i < payload; ++i) p[28 + i] = static_cast<std::uint8_t>(i);
  // The ICMP checksum covers the ICMP header and payload, taken while bytes 22 and 23 are zero.
  c = checksum(p.data() + 20, p.size() - 20);
  p[22] = c >> 8;
  p[23] = c & 0xff;
  return p;
}

class WireGuardGoPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each missing prerequisite skips the test instead of failing it.
    if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces)";
    if (access("/usr/bin/wireguard-go", X_OK) != 0 || access("/usr/bin/wg", X_OK) != 0)
      GTEST_SKIP() << "needs wireguard-go and wg (packages wireguard-go, wireguard-tools)";
    runner = platform::make_command_runner();
    // The process id keeps concurrent runs apart, and the names stay within the 15-character
    // interface name limit.
    const std::string tag = std::to_string(getpid() % 100000);
    ns = "qwgio" + tag;
    ifname = "qwgio" + tag;
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun for wireguard-go";
    auto added = runner->run({"ip", "netns", "add", ns});
    if (!added || added->exit_code != 0)
      GTEST_SKIP() << "cannot create a network namespace: " << (added ? added->stderr_text : added.error().display());
    // Set only once the namespace exists, so TearDown deletes only what this run made.
    ns_made = true;
    ASSERT_TRUE(run({"ip", "-n", ns, "link", "set", "lo", "up"}));
    ASSERT_TRUE(run({"ip", "netns", "exec", ns, "wireguard-go", ifname}));

    peer_private = generate_private_key();
    our_private = generate_private_key();
    dir = std::filesystem::temp_directory_path() / ("qwgio-" + tag);
    std::filesystem::create_directories(dir);
    const auto key_file = (dir / "peer.key").string();
    {
      // Created with mode 0600 in one step, so the key is never readable by others. It is removed
      // once wg has read it.
      int fd = ::open(key_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      std::string text = base64_encode(peer_private) + "\n";
      ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::close(fd);
    }
    // No endpoint is given here. The peer answers whichever address its first valid datagram came
    // from.
    ASSERT_TRUE(run({"ip", "netns", "exec", ns, "wg", "set", ifname, "listen-port", std::to_string(kPeerPort),
                     "private-key", key_file, "peer", base64_encode(public_key_from_private(our_private)),
                     "allowed-ips", std::string(kOurAddress) + "/32"}));
    std::filesystem::remove(key_file);
    ASSERT_TRUE(run({"ip", "-n", ns, "addr", "add", std::string(kPeerAddress) + "/24", "dev", ifname}));
    ASSERT_TRUE(run({"ip", "-n", ns, "link", "set", ifname, "up"}));
    open_socket();
  }

  void TearDown() override {
    if (sock >= 0) ::close(sock);
    if (!ns_made) return;
    // Deleting the interface ends wireguard-go; any process of ours left in
    // the namespace is ended by its id.
    (void)runner->run({"ip", "-n", ns, "link", "del", ifname});
    // Up to 20 polls, 50 ms apart. Halfway through, any process still in the namespace gets
    // SIGTERM.
    for (int i = 0; i < 20; ++i) {
      auto pids = runner->run({"ip", "netns", "pids", ns});
      if (!pids || pids->stdout_text.empty()) break;
      if (i == 10) {
        std::istringstream in(pids->stdout_text);
        for (pid_t pid; in >> pid;) ::kill(pid, SIGTERM);
      }
      usleep(50'000);
    }
    (void)runner->run({"ip", "netns", "del", ns});
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // A failure is recorded but not fatal, and the caller asserts on the result. stdout is kept for
  // the next check.
  bool run(const std::vector<std::string>& argv) {
    auto out = runner->run(argv);
    if (!out || out->exit_code != 0) {
      ADD_FAILURE() << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << " failed: "
                    << (out ? out->stderr_text : out.error().display());
      return false;
    }
    last_stdout = out->stdout_text;
    return true;
  }

  // A UDP socket inside the namespace, connected to the peer's port there.
  void open_socket() {
    // setns switches only the calling thread. The socket stays in the namespace it was created in,
    // and switching back leaves the rest of the test in its own.
    int own = ::open("/proc/self/ns/net", O_RDONLY);
    int target = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
    ASSERT_GE(own, 0);
    ASSERT_GE(target, 0);
    ASSERT_EQ(setns(target, CLONE_NEWNET), 0);
    sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(setns(own, CLONE_NEWNET), 0);
    ::close(own);
    ::close(target);
    ASSERT_GE(sock, 0);
    // A deadline for an answer that is coming, not a window: wireguard-go
    // may take seconds on a loaded machine.
    timeval tv{10, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(kPeerPort);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // The bound port, which the second test hands the peer as our endpoint.
    getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len);
    local_port = ntohs(local.sin_port);
  }

  // r.packet points into out, so it must be sent before the next tunnel call reuses the buffer.
  void send_result(const TunnResult& r) {
    ASSERT_EQ(r.kind, ResultKind::WriteToNetwork);
    ASSERT_EQ(::send(sock, r.packet.data(), r.packet.size(), 0), static_cast<ssize_t>(r.packet.size()));
  }

  // A 65536-byte buffer covers any UDP datagram. A receive timeout returns nullopt.
  std::optional<Bytes> receive() {
    Bytes buf(65536);
    ssize_t n = ::recv(sock, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

  // Receives and decapsulates until an IP packet comes out (sending what the
  // tunnel asks to send on the way); at most `limit` datagrams.
  std::optional<Bytes> receive_packet(Tunnel& tunnel, int limit = 10) {
    for (int i = 0; i < limit; ++i) {
      auto d = receive();
      if (!d) return std::nullopt;
      TunnResult r = tunnel.decapsulate(*d, out);
      while (r.kind == ResultKind::WriteToNetwork) {
        send_result(r);
        // Decapsulating an empty datagram takes the next packet the tunnel has queued, until it
        // reports something other than WriteToNetwork.
        r = tunnel.decapsulate({}, out);
      }
      if (r.kind == ResultKind::WriteToTunnelV4 || r.kind == ResultKind::WriteToTunnelV6)
        return Bytes(r.packet.begin(), r.packet.end());
      // Errors are recorded but the loop goes on to the next datagram.
      if (r.kind == ResultKind::Err) ADD_FAILURE() << "decapsulate: " << error_name(r.error);
    }
    return std::nullopt;
  }

  std::unique_ptr<Tunnel> make_tunnel() {
    // Local index 0, on the real system clock, because wireguard-go checks real timestamps.
    auto t = Tunnel::create(our_private, public_key_from_private(peer_private), 0, system_clock());
    EXPECT_TRUE(t.has_value());
    return t ? std::move(*t) : nullptr;
  }

  std::shared_ptr<platform::CommandRunner> runner;
  std::string ns, ifname, last_stdout;
  bool ns_made = false;
  std::filesystem::path dir;
  Key peer_private{}, our_private{};
  int sock = -1;
  int local_port = 0;
  std::array<std::uint8_t, 65536> out{};
};

TEST_F(WireGuardGoPeer, WeInitiateAndPingThroughThePeer) {
  ASSERT_TRUE(run({"ip", "netns", "exec", ns, "wg", "show", ifname, "public-key"}));
  EXPECT_EQ(last_stdout, base64_encode(public_key_from_private(peer_private)) + "\n");

  auto tunnel = make_tunnel();
  ASSERT_TRUE(tunnel);
  send_result(tunnel->format_handshake_initiation(out, false));
  auto response = receive();
  ASSERT_TRUE(response) << "no handshake response from wireguard-go";
  // A handshake response is exactly 92 bytes, so anything else is not a response.
  ASSERT_EQ(response->size(), 92u);
  TunnResult r = tunnel->decapsulate(*response, out);
  // Consuming the response queues one keepalive that confirms the session, and nothing follows it.
  send_result(r);  // the confirming keepalive
  EXPECT_EQ(tunnel->decapsulate({}, out).kind, ResultKind::Done);
  ASSERT_TRUE(run({"ip", "netns", "exec", ns, "wg", "show", ifname, "latest-handshakes"}));
  // A zero handshake time would mean the peer has not recorded a completed handshake.
  EXPECT_EQ(last_stdout.find("\t0\n"), std::string::npos) << last_stdout;

  // Odd sizes exercise the padding; the peer's kernel answers each echo.
  std::uint16_t seq = 1;
  // The reply must match the request's length for each payload size, including an empty payload.
  for (std::size_t payload : {std::size_t{0}, std::size_t{37}, std::size_t{1372}}) {
    SCOPED_TRACE(payload);
    Bytes request = icmp_echo(kOurAddress, kPeerAddress, 8, 0x4242, seq, payload);
    send_result(tunnel->encapsulate(request, out));
    auto reply = receive_packet(*tunnel);
    ASSERT_TRUE(reply) << "no echo reply";
    ASSERT_EQ(reply->size(), request.size());
    EXPECT_EQ((*reply)[20], 0);  // echo reply
    // The reply's source must be the request's destination.
    EXPECT_EQ(Bytes(reply->begin() + 12, reply->begin() + 16), Bytes(request.begin() + 16, request.begin() + 20));
    // Identifier, sequence and payload come back unchanged from byte 24 on.
    EXPECT_EQ(Bytes(reply->begin() + 24, reply->end()), Bytes(request.begin() + 24, request.end()));
    ++seq;
  }
  ASSERT_TRUE(run({"ip", "netns", "exec", ns, "wg", "show", ifname, "transfer"}));
  EXPECT_EQ(last_stdout.find("\t0\t"), std::string::npos) << last_stdout;
}

TEST_F(WireGuardGoPeer, PeerInitiatesAndWeAnswer) {
  auto tunnel = make_tunnel();
  ASSERT_TRUE(tunnel);
  // Gives the peer our socket's address so it can start a handshake itself.
  ASSERT_TRUE(run({"ip", "netns", "exec", ns, "wg", "set", ifname, "peer",
                   base64_encode(public_key_from_private(our_private)), "endpoint",
                   "127.0.0.1:" + std::to_string(local_port)}));
  // The peer has no session, so its ping makes it start the handshake.
  auto ping = std::async(std::launch::async, [this] {
    return runner->run({"ip", "netns", "exec", ns, "ping", "-c", "1", "-W", "5", kOurAddress});
  });
  std::optional<Bytes> request;
  // Up to three rounds, dropping anything that is not an ICMP echo request (protocol byte 9 is 1,
  // type byte 20 is 8).
  for (int i = 0; i < 3 && !request; ++i) {
    request = receive_packet(*tunnel);
    if (request && ((*request)[9] != 1 || (*request)[20] != 8)) request.reset();  // not the echo request
  }
  ASSERT_TRUE(request) << "no echo request through the tunnel";
  EXPECT_TRUE(tunnel->has_session());
  Bytes reply = *request;
  // Swap addresses, type 0, fix the ICMP checksum.
  std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
  reply[20] = 0;
  // The ICMP checksum field must be zero while it is recomputed over the changed type.
  reply[22] = reply[23] = 0;
  std::uint16_t c = checksum(reply.data() + 20, reply.size() - 20);
  reply[22] = c >> 8;
  reply[23] = c & 0xff;
  send_result(tunnel->encapsulate(reply, out));
  // ping exits 0 only if our reply reached it through the peer within its 5-second wait.
  auto result = ping.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code, 0) << result->stdout_text << result->stderr_text;
}

}  // namespace
}  // namespace quorvel::wireguard
