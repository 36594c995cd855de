// The Linux TUN device, exercised inside a private network namespace of the
// test thread, so nothing of the host's network changes.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "platform/tun_device.h"

namespace quorvel::platform {
namespace {

namespace asio = boost::asio;

// Runs `body` on a thread of its own inside a fresh network namespace; false
// when the machine does not allow one (no root).
bool in_private_netns(const std::function<void()>& body) {
  // Set only by the worker thread and read only after join(), so join() orders the two accesses;
  // if unshare fails, `entered` stays false and `body` never runs.
  bool entered = false;
  // unshare(CLONE_NEWNET) moves only the calling thread into the new namespace, so a separate
  // thread keeps the test's main thread, and everything it later does, in the host's namespace.
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    entered = true;
    body();
  });
  worker.join();
  return entered;
}

// Entering an empty namespace proves the unshare right, and the access check proves /dev/net/tun
// can be opened; SetUp skips the test unless both hold.
bool can_create_netns() {
  return in_private_netns([] {}) && ::access("/dev/net/tun", R_OK | W_OK) == 0;
}

// Interface facts read back through the kernel's own ioctls.
struct InterfaceFacts {
  bool exists = false;
  std::string address;
  std::string netmask;
  int mtu = 0;
  bool up = false;
};

// Reports exists=false when SIOCGIFFLAGS fails, which is what happens for an absent interface;
// each later field keeps its default ("" or 0) if its own ioctl fails.
InterfaceFacts read_interface(const std::string& name) {
  InterfaceFacts facts;
  int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq req{};
  // `req{}` zeroed the whole name field and at most IFNAMSIZ-1 bytes are copied, so the last byte
  // stays zero and the name is always terminated.
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // The get-address ioctls below fill an AF_INET address for this socket, so reading the bytes as
  // sockaddr_in is what makes inet_ntop see the right field.
  auto text_of = [](const sockaddr& addr) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, buf, sizeof buf);
    return std::string(buf);
  };
  // One request is reused for every query: each ioctl overwrites the result union, but ifr_name
  // stays and keeps naming the same interface.
  if (::ioctl(sock, SIOCGIFFLAGS, &req) == 0) {
    facts.exists = true;
    facts.up = (req.ifr_flags & IFF_UP) != 0;
    if (::ioctl(sock, SIOCGIFADDR, &req) == 0) facts.address = text_of(req.ifr_addr);
    if (::ioctl(sock, SIOCGIFNETMASK, &req) == 0) facts.netmask = text_of(req.ifr_netmask);
    if (::ioctl(sock, SIOCGIFMTU, &req) == 0) facts.mtu = req.ifr_mtu;
  }
  ::close(sock);
  return facts;
}

// One's-complement sum of big-endian 16-bit words, folded and inverted. For example, a sum of
// 0x1A0003 folds to 0x001D and returns 0xFFE2. An odd trailing byte would be skipped, but the only
// caller passes 20.
std::uint16_t ip_checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += (data[i] << 8) | data[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4/UDP packet (UDP checksum 0, allowed over IPv4).
std::vector<std::uint8_t> udp_packet(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst,
                                     std::uint16_t dst_port, std::string_view payload) {
  // The packet is a 20-byte IPv4 header and an 8-byte UDP header, 28 bytes in all, followed by the
  // payload; "inbound" gives 35 bytes. Fields not set here (ID, flags, UDP checksum) stay zero.
  std::vector<std::uint8_t> p(28 + payload.size());
  const std::size_t total = p.size();
  // Version 4 with a header length of 5 32-bit words, i.e. no IP options, so the UDP header starts
  // at byte 20.
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[8] = 64;
  p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  // The checksum is taken while bytes 10-11 are still zero, as the IPv4 header checksum requires.
  const std::uint16_t sum = ip_checksum(p.data(), 20);
  p[10] = static_cast<std::uint8_t>(sum >> 8);
  p[11] = static_cast<std::uint8_t>(sum);
  p[20] = 0x30;  // source port 12345
  p[21] = 0x39;
  p[22] = static_cast<std::uint8_t>(dst_port >> 8);
  p[23] = static_cast<std::uint8_t>(dst_port);
  // The UDP length counts its own 8-byte header: 8 + 7 = 15 for "inbound".
  const std::size_t udp_len = 8 + payload.size();
  p[24] = static_cast<std::uint8_t>(udp_len >> 8);
  p[25] = static_cast<std::uint8_t>(udp_len);
  std::memcpy(p.data() + 28, payload.data(), payload.size());
  return p;
}

class TunDeviceLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_create_netns()) GTEST_SKIP() << "needs root and network namespaces (CAP_NET_ADMIN, /dev/net/tun)";
  }
};

TEST_F(TunDeviceLinuxTest, CreatesNamedInterfaceWithAddressMaskMtuAndUp) {
  in_private_netns([] {
    asio::io_context io;
    TunConfig config{.name = "qvtest0", .address = {192, 0, 2, 1}, .netmask = {255, 255, 255, 0}, .mtu = 1404};
    auto device = create_tun_device(io.get_executor(), config);
    ASSERT_TRUE(device) << device.error().display();
    EXPECT_EQ((*device)->name(), "qvtest0");
    InterfaceFacts facts = read_interface("qvtest0");
    EXPECT_TRUE(facts.exists);
    EXPECT_EQ(facts.address, "192.0.2.1");
    EXPECT_EQ(facts.netmask, "255.255.255.0");
    EXPECT_EQ(facts.mtu, 1404);
    EXPECT_TRUE(facts.up);
    // Destroying the device closes both of its descriptors; because the interface was not made
    // persistent, the kernel then deletes it, which the next line checks.
    device->reset();
    EXPECT_FALSE(read_interface("qvtest0").exists) << "dropping the device removes its interface";
  });
}

TEST_F(TunDeviceLinuxTest, DefaultsToQuorvelAndHostMask) {
  in_private_netns([] {
    asio::io_context io;
    auto device = open_tun_adapter(io.get_executor(), {198, 51, 100, 7}, 1420);
    ASSERT_TRUE(device) << device.error().display();
    InterfaceFacts facts = read_interface("Quorvel");
    EXPECT_EQ(facts.address, "198.51.100.7");
    EXPECT_EQ(facts.netmask, "255.255.255.255");
    EXPECT_EQ(facts.mtu, 1420);
  });
}

TEST_F(TunDeviceLinuxTest, ExistingInterfaceOfTheSameNameIsNeitherTakenOverNorRemoved) {
  in_private_netns([] {
    asio::io_context io;
    TunConfig config{.name = "qvtest1", .address = {192, 0, 2, 1}};
    auto first = create_tun_device(io.get_executor(), config);
    ASSERT_TRUE(first);
    config.address = {192, 0, 2, 9};
    auto second = create_tun_device(io.get_executor(), config);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().text().find("already exists"), std::string::npos) << second.error().text();
    InterfaceFacts facts = read_interface("qvtest1");
    EXPECT_TRUE(facts.exists);
    EXPECT_EQ(facts.address, "192.0.2.1");
  });
}

// No namespace is needed: create_tun_device rejects these names (empty, 23 characters against
// IFNAMSIZ, a slash) before it touches any device.
TEST_F(TunDeviceLinuxTest, RejectsNamesTheKernelCannotHold) {
  asio::io_context io;
  for (std::string name : {"", "a-name-that-is-too-long", "a/b"}) {
    auto device = create_tun_device(io.get_executor(), TunConfig{.name = name});
    EXPECT_FALSE(device) << name;
  }
}

TEST_F(TunDeviceLinuxTest, ReadsOnePacketPerCallAndWritesReachTheStack) {
  in_private_netns([] {
    asio::io_context io;
    TunConfig config{.name = "qvtest2", .address = {192, 0, 2, 1}, .netmask = {255, 255, 255, 0}, .mtu = 1420};
    auto device = create_tun_device(io.get_executor(), config);
    ASSERT_TRUE(device) << device.error().display();
    TunDevice& tun = **device;

    // Outgoing: two datagrams to a peer behind the adapter arrive as two
    // separate IP packets.
    int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(9999);
    ::inet_pton(AF_INET, "192.0.2.2", &peer.sin_addr);
    for (std::string_view text : {"first", "second!"}) {
      ASSERT_EQ(::sendto(sender, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer),
                static_cast<ssize_t>(text.size()));
    }

    // Incoming: a packet written into the adapter reaches a local socket.
    int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(7777);
    ::inet_pton(AF_INET, "192.0.2.1", &local.sin_addr);
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);

    auto run = [&]() -> asio::awaitable<void> {
      std::array<std::uint8_t, 65536> buf{};
      std::vector<std::size_t> sizes;
      std::vector<std::string> payloads;
      // Kernel traffic of its own (router solicitations and the like) may
      // come first; look at up to a handful of packets.
      for (int i = 0; i < 8 && payloads.size() < 2; ++i) {
        auto n = co_await tun.read(buf);
        EXPECT_TRUE(n);
        if (!n) co_return;
        // Only IPv4 packets with a 20-byte header carrying UDP (protocol 17) are ours; the payload
        // then starts at byte 28.
        if (*n < 28 || buf[0] != 0x45 || buf[9] != 17) continue;
        payloads.emplace_back(reinterpret_cast<const char*>(buf.data()) + 28, *n - 28);
        sizes.push_back(*n);
      }
      EXPECT_EQ(payloads, (std::vector<std::string>{"first", "second!"}));
      // 28 header bytes plus the payload: 28 + 5 = 33 and 28 + 7 = 35, so a length that includes
      // anything extra would fail here.
      EXPECT_EQ(sizes, (std::vector<std::size_t>{33, 35}));
      // Nothing of ours is left. The kernel may still queue traffic of its
      // own (IPv6 solicitations, MLD reports) at any moment, so drain that;
      // try_read must come back at once either way rather than wait.
      bool drained = false;
      // try_read gives an empty optional on EAGAIN, which ends the drain; 16 attempts bound it in
      // case the kernel keeps producing packets.
      for (int i = 0; i < 16 && !drained; ++i) {
        auto next = tun.try_read(buf);
        EXPECT_TRUE(next) << next.error().display();
        if (!next) break;
        if (!*next) {
          drained = true;
        } else {
          EXPECT_FALSE(**next >= 28 && buf[0] == 0x45 && buf[9] == 17) << "a datagram was delivered twice";
        }
      }
      EXPECT_TRUE(drained) << "try_read kept returning packets";

      auto packet = udp_packet({192, 0, 2, 2}, {192, 0, 2, 1}, 7777, "inbound");
      Status written = co_await write_tun_packet(tun, packet);
      EXPECT_TRUE(written) << (written ? "" : written.error().display());
    };
    // use_future lets done.get() rethrow anything the coroutine threw; io.run() returns once the
    // coroutine finishes, because nothing else is queued.
    auto done = asio::co_spawn(io, run(), asio::use_future);
    io.run();
    done.get();

    char got[64] = {};
    // A two-second receive timeout turns a lost packet into a failed comparison instead of a hang;
    // recv then returns -1 and the string is empty.
    timeval tv{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::recv(receiver, got, sizeof got, 0);
    EXPECT_EQ(std::string(got, n > 0 ? n : 0), "inbound");
    ::close(sender);
    ::close(receiver);
  });
}

TEST_F(TunDeviceLinuxTest, WithOffloadsReadsAndWritesCarryAVirtioHeader) {
  in_private_netns([] {
    asio::io_context io;
    TunConfig config{.name = "qvtest4", .address = {192, 0, 2, 1}, .netmask = {255, 255, 255, 0}, .mtu = 1420,
                     .offload = true};
    auto device = create_tun_device(io.get_executor(), config);
    ASSERT_TRUE(device) << device.error().display();
    TunDevice& tun = **device;
    ASSERT_TRUE(tun.offloads());

    int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(9999);
    ::inet_pton(AF_INET, "192.0.2.2", &peer.sin_addr);
    ASSERT_EQ(::sendto(sender, "first", 5, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 5);
    int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(7777);
    ::inet_pton(AF_INET, "192.0.2.1", &local.sin_addr);
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);

    auto run = [&]() -> asio::awaitable<void> {
      // 65535 bytes of packet plus the 10-byte virtio-net header that every frame carries once
      // offloads are on.
      std::array<std::uint8_t, 65545> buf{};
      bool seen = false;
      for (int i = 0; i < 8 && !seen; ++i) {
        auto n = co_await tun.read(buf);
        EXPECT_TRUE(n);
        if (!n) co_return;
        // 10 header bytes (no segmentation: gso_type 0), then the packet.
        if (*n < 10 + 28 || buf[10] != 0x45 || buf[10 + 9] != 17) continue;
        seen = true;
        // Byte 1 of the virtio-net header is gso_type; 0 means the kernel handed over one
        // unsegmented packet.
        EXPECT_EQ(buf[1], 0);
        // 10 header bytes plus the 33-byte packet.
        EXPECT_EQ(*n, 10u + 33u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()) + 10 + 28, 5), "first");
      }
      EXPECT_TRUE(seen);
      // An all-zero header asks for no checksum or segmentation work, so the packet after it is
      // delivered as it stands.
      std::vector<std::uint8_t> frame(10, 0);
      auto packet = udp_packet({192, 0, 2, 2}, {192, 0, 2, 1}, 7777, "inbound");
      frame.insert(frame.end(), packet.begin(), packet.end());
      Status written = co_await write_tun_packet(tun, frame);
      EXPECT_TRUE(written) << (written ? "" : written.error().display());
    };
    auto done = asio::co_spawn(io, run(), asio::use_future);
    io.run();
    done.get();

    char got[64] = {};
    timeval tv{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::recv(receiver, got, sizeof got, 0);
    EXPECT_EQ(std::string(got, n > 0 ? n : 0), "inbound");
    ::close(sender);
    ::close(receiver);
  });
}

TEST_F(TunDeviceLinuxTest, CancelEndsAPendingRead) {
  in_private_netns([] {
    asio::io_context io;
    auto device = create_tun_device(io.get_executor(), TunConfig{.name = "qvtest3", .address = {192, 0, 2, 1}});
    ASSERT_TRUE(device);
    bool finished = false;
    auto reader = [&]() -> asio::awaitable<void> {
      std::array<std::uint8_t, 2048> buf{};
      // The kernel's own packets (IPv6 solicitations) may be read first.
      for (int i = 0; i < 50; ++i) {
        // A failed read ends the loop; cancel() aborts the pending async_wait, and read() returns
        // that as an error. Up to 50 successful reads absorb the kernel's own packets first.
        if (!co_await (*device)->read(buf)) {
          finished = true;
          co_return;
        }
      }
    };
    asio::co_spawn(io, reader(), asio::detached);
    asio::steady_timer timer(io, std::chrono::milliseconds(50));
    // After 50 ms the timer cancels the read-side descriptor while the reader is waiting on it.
    timer.async_wait([&](auto) { (*device)->cancel(); });
    // The two-second bound keeps a read that was never cancelled from hanging the test; in that
    // case `finished` stays false.
    io.run_for(std::chrono::seconds(2));
    EXPECT_TRUE(finished);
  });
}

// A device that takes only part of a packet has dropped it: that must be an
// error, and the tail is not written as a packet of its own.
class ShortWriteDevice final : public TunDevice {
 public:
  // write() records the size of each requested packet and reports min(take, size) bytes accepted;
  // the reads and try_write never deliver anything.
  explicit ShortWriteDevice(std::size_t take) : take_(take) {}
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t>) override { co_return std::size_t{0}; }
  Result<std::optional<std::size_t>> try_read(std::span<std::uint8_t>) override { return std::optional<std::size_t>(); }
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> packet) override {
    writes.push_back(packet.size());
    co_return std::min(take_, packet.size());
  }
  Result<std::optional<std::size_t>> try_write(std::span<const std::uint8_t>) override {
    return std::optional<std::size_t>();
  }
  void cancel() override {}
  const std::string& name() const override { return name_; }
  std::vector<std::size_t> writes;

 private:
  std::size_t take_;
  std::string name_ = "short";
};

TEST(WriteTunPacket, WholePartialZeroAndEmptyWrites) {
  struct Case {
    std::size_t take;
    std::size_t packet;
    bool ok;
    std::vector<std::size_t> writes;
  };
  // For write_tun_packet, each case pins whether the result is a success and how many times
  // write() is called: once for a non-empty packet, even when only part of it is taken, and never
  // for an empty one.
  const std::vector<Case> cases = {
      {100, 100, true, {100}},  // whole packet
      {60, 100, false, {100}},  // partial: one attempt, error, no tail packet
      {0, 100, false, {100}},   // device took nothing
      {0, 0, true, {}},         // empty packet: nothing written
  };
  // Each case gets a fresh io_context and device, so the write counts of one case cannot carry
  // into the next.
  for (const Case& c : cases) {
    asio::io_context io;
    ShortWriteDevice device(c.take);
    std::vector<std::uint8_t> packet(c.packet, 0x45);
    auto result = asio::co_spawn(io, write_tun_packet(device, packet), asio::use_future);
    io.run();
    Status status = result.get();
    EXPECT_EQ(static_cast<bool>(status), c.ok) << "take " << c.take << " of " << c.packet;
    EXPECT_EQ(device.writes, c.writes) << "take " << c.take << " of " << c.packet;
  }
}

}  // namespace
}  // namespace quorvel::platform
