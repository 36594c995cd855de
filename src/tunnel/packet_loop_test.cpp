// The packet loop against a scripted WireGuard peer (a second protocol object
// of ours behind a loopback UDP socket) and against a second loop, with
// in-memory TUN devices.
#include "tunnel/packet_loop.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "tunnel/offload/tcp_offload.h"
#include "tunnel/wireguard/constants.h"
#include "tunnel/wireguard/tunnel.h"
#include "util/async_rw_lock.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/testing/eventually.h"

namespace quorvel::tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using testing::eventually;

// An IPv4/UDP packet of `size` bytes whose payload starts with `tag`.
Bytes ip_packet(std::size_t size, std::uint32_t tag) {
  Bytes p(std::max<std::size_t>(size, 32), 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  const std::uint8_t src[] = {10, 64, 0, 2}, dst[] = {192, 0, 2, 10};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  std::memcpy(&p[28], &tag, 4);
  return p;
}

// A whole packet as a device with offloads hands it over: behind an empty
// virtio-net header.
Bytes framed(const Bytes& packet) {
  Bytes f(offload::kVirtioHeaderSize + packet.size(), 0);
  std::copy(packet.begin(), packet.end(), f.begin() + offload::kVirtioHeaderSize);
  return f;
}

// A TCP super-segment as a device with offloads hands it over: `segments`
// segments of `mss` payload bytes from sequence number `seq`, each payload
// byte the low byte of its sequence number. The checksums are left to the
// device (the loop writes them in full).
Bytes tcp_frame(std::size_t segments, std::size_t mss, std::uint32_t seq) {
  const std::size_t payload = segments * mss, total = 40 + payload;
  Bytes f(offload::kVirtioHeaderSize + total, 0);
  offload::write_virtio_header({.flags = offload::kFlagNeedsCsum, .gso_type = offload::kGsoTcpV4, .hdr_len = 40,
                                .gso_size = static_cast<std::uint16_t>(mss), .csum_start = 20, .csum_offset = 16},
                               f.data());
  std::uint8_t* ip = f.data() + offload::kVirtioHeaderSize;
  ip[0] = 0x45;
  ip[2] = static_cast<std::uint8_t>(total >> 8);
  ip[3] = static_cast<std::uint8_t>(total);
  ip[6] = 0x40;  // don't fragment
  ip[8] = 64;
  ip[9] = 6;
  const std::uint8_t src[] = {10, 64, 0, 2}, dst[] = {192, 0, 2, 10};
  std::memcpy(ip + 12, src, 4);
  std::memcpy(ip + 16, dst, 4);
  std::uint8_t* tcp = ip + 20;
  tcp[0] = 0x9c;  // ports 40000 -> 443
  tcp[1] = 0x40;
  tcp[3] = 0xbb;
  for (int i = 0; i < 4; ++i) tcp[4 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
  tcp[12] = 5 << 4;
  tcp[13] = 0x10;  // ACK
  tcp[14] = 0xff;
  for (std::size_t i = 0; i < payload; ++i) tcp[20 + i] = static_cast<std::uint8_t>(seq + i);
  return f;
}

// An in-memory adapter. Packets pushed by the test are read by the loop;
// packets the loop writes are recorded. `take` limits how much of each
// write the device accepts (a partial write); `fail_writes` fails them.
class FakeTunDevice final : public platform::TunDevice {
 public:
  struct Shared {
    std::mutex mutex;
    std::deque<Bytes> inbound;
    std::vector<Bytes> written;
    std::size_t write_calls = 0;
    std::optional<std::size_t> take;
    bool fail_writes = false;
    bool fail_reads = false;  // the adapter was deleted from outside
    bool offloads = false;    // reads are frames behind a virtio-net header
    std::size_t read_calls = 0;
    std::atomic<bool> destroyed{false};
    std::thread::id destroyed_on;
  };

  FakeTunDevice(asio::any_io_executor executor, std::shared_ptr<Shared> shared)
      : executor_(executor), wake_(executor), shared_(std::move(shared)) {}
  ~FakeTunDevice() override {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->destroyed_on = std::this_thread::get_id();
    }
    shared_->destroyed = true;
  }

  // From any thread.
  void push(Bytes packet) {
    std::lock_guard lock(shared_->mutex);
    shared_->inbound.push_back(std::move(packet));
  }

  // Queues all of them at once, so the loop reads them as one batch.
  void push_all(const std::vector<Bytes>& packets) {
    std::lock_guard lock(shared_->mutex);
    for (const Bytes& p : packets) shared_->inbound.push_back(p);
  }

  // Polls every millisecond: the timer is only ever touched by the reading
  // task, whatever thread pushes.
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) override {
    for (;;) {
      auto got = try_read(buffer);
      if (!got) co_return std::move(got).error();
      if (*got) co_return **got;
      wake_.expires_after(std::chrono::milliseconds(1));
      boost::system::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (cancelled_ || ec) co_return AppError::tunnel("cancelled");
    }
  }
  Result<std::optional<std::size_t>> try_read(std::span<std::uint8_t> buffer) override {
    std::lock_guard lock(shared_->mutex);
    ++shared_->read_calls;
    if (shared_->fail_reads) return AppError::tunnel("File descriptor in bad state");
    if (shared_->inbound.empty()) return std::optional<std::size_t>();
    Bytes p = std::move(shared_->inbound.front());
    shared_->inbound.pop_front();
    std::memcpy(buffer.data(), p.data(), p.size());
    return std::optional<std::size_t>(p.size());
  }
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> packet) override {
    auto done = try_write(packet);
    if (!done) co_return std::move(done).error();
    co_return **done;
  }
  Result<std::optional<std::size_t>> try_write(std::span<const std::uint8_t> packet) override {
    std::lock_guard lock(shared_->mutex);
    ++shared_->write_calls;
    if (shared_->fail_writes) return AppError::tunnel("device gone");
    const std::size_t n = std::min(packet.size(), shared_->take.value_or(packet.size()));
    shared_->written.emplace_back(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(n));
    return std::optional<std::size_t>(n);
  }
  void cancel() override {
    cancelled_ = true;
    wake_.cancel();
  }
  const std::string& name() const override { return name_; }
  bool offloads() const override { return shared_->offloads; }

 private:
  asio::any_io_executor executor_;
  asio::steady_timer wake_;
  std::shared_ptr<Shared> shared_;
  std::atomic<bool> cancelled_{false};
  std::string name_ = "fake";
};

wireguard::Key key_from(std::uint8_t seed) {
  wireguard::Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
  return k;
}

// One packet loop on an io_context thread of its own.
struct RunningLoop {
  asio::io_context io;
  std::shared_ptr<FakeTunDevice::Shared> tun = std::make_shared<FakeTunDevice::Shared>();
  FakeTunDevice* device = nullptr;
  std::shared_ptr<Watch<bool>> stop = std::make_shared<Watch<bool>>(false);
  std::shared_ptr<SharedTrafficStats> stats = std::make_shared<SharedTrafficStats>();
  std::atomic<bool> ended{false};
  std::mutex failure_mutex;
  std::vector<std::string> failures;  // what on_failure was called with
  std::vector<bool> answering;        // what on_relay_answering was called with
  std::atomic<int> first_handshakes{0};  // calls of on_first_handshake
  std::thread thread;
  std::vector<std::thread> extra_threads;
  std::vector<std::thread::id> runtime_threads;
  int threads = 1;
  std::size_t crypto_workers = 0;
  // The workers take every batch: the tests' traffic never keeps a loop
  // busy enough for a tunnel to bring them in.
  bool workers_only_when_busy = false;
  std::chrono::milliseconds timer_interval = 10ms;

  void start(udp::socket socket, const wireguard::Key& private_key, const wireguard::Key& peer_public,
             std::shared_ptr<const Clock> clock = nullptr) {
    auto owned = std::make_unique<FakeTunDevice>(io.get_executor(), tun);
    device = owned.get();
    PacketLoopArgs args;
    args.device = std::move(owned);
    args.stop = stop;
    args.private_key = private_key;
    args.peer_public_key = peer_public;
    args.transport.emplace(TunnelTransport::udp(std::move(socket)));
    args.stats = stats;
    args.clock = std::move(clock);
    args.timer_interval = timer_interval;
    args.crypto_workers = crypto_workers;
    args.workers_only_when_busy = workers_only_when_busy;
    args.on_failure = [this](const AppError& error) {
      std::lock_guard lock(failure_mutex);
      failures.push_back(error.text());
    };
    args.on_relay_answering = [this](bool now) {
      std::lock_guard lock(failure_mutex);
      answering.push_back(now);
    };
    args.on_first_handshake = [this] { ++first_handshakes; };
    asio::co_spawn(io, run_packet_loop(std::move(args)), [this](std::exception_ptr) { ended = true; });
    thread = std::thread([this] { io.run(); });
    for (int i = 1; i < threads; ++i) extra_threads.emplace_back([this] { io.run(); });
    runtime_threads.push_back(thread.get_id());
    for (const auto& t : extra_threads) runtime_threads.push_back(t.get_id());
  }
  // The loop holds the write lock only for an addition: a read waits for it
  // rather than taking an empty record for the counters.
  TrafficStats counters() {
    for (;;) {
      if (auto guard = stats->try_read()) return **guard;
      std::this_thread::yield();
    }
  }
  std::vector<Bytes> written() {
    std::lock_guard lock(tun->mutex);
    return tun->written;
  }
  // Dropping the device removes the adapter, which can block: it must not
  // happen on a thread of the runtime.
  bool device_dropped_off_runtime() {
    std::thread::id on;
    {
      std::lock_guard lock(tun->mutex);
      on = tun->destroyed_on;
    }
    if (!tun->destroyed || on == std::thread::id()) return false;
    return std::find(runtime_threads.begin(), runtime_threads.end(), on) == runtime_threads.end();
  }
  void finish() {
    stop->set(true);
    if (!eventually([&] { return ended.load(); })) io.stop();
    join();
  }
  void join() {
    if (thread.joinable()) thread.join();
    for (auto& t : extra_threads) t.join();
    extra_threads.clear();
  }
  ~RunningLoop() {
    if (thread.joinable()) {
      io.stop();
      join();
    }
  }
};

// The relay side, driven step by step by the test.
struct ScriptedPeer {
  asio::io_context io;
  udp::socket socket{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  wireguard::Key private_key = key_from(2);
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<wireguard::Tunnel> tunnel;
  std::array<std::uint8_t, 65536> out{};
  Bytes last_datagram;

  explicit ScriptedPeer(const wireguard::Key& client_public) {
    tunnel = std::move(*wireguard::Tunnel::create(private_key, client_public, 1, clock));
    timeval tv{.tv_sec = 0, .tv_usec = 200'000};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // A client socket connected to this peer (and this peer to it).
  udp::socket client_socket(asio::io_context& client_io) {
    udp::socket s(client_io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Room for a burst of full-size datagrams on loopback.
    s.set_option(asio::socket_base::receive_buffer_size(1 << 20));
    s.connect(socket.local_endpoint());
    socket.connect(s.local_endpoint());
    return s;
  }
  std::optional<Bytes> receive(std::chrono::milliseconds limit = testing::kGenerousWait) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<std::uint8_t, 65536> buf{};
    while (std::chrono::steady_clock::now() < deadline) {
      ssize_t n = ::recv(socket.native_handle(), buf.data(), buf.size(), 0);
      if (n >= 0) {
        last_datagram.assign(buf.begin(), buf.begin() + n);
        return last_datagram;
      }
    }
    return std::nullopt;
  }
  void send(std::span<const std::uint8_t> d) { socket.send(asio::buffer(d.data(), d.size())); }
  // Answers the loop's handshake initiation.
  bool complete_handshake() {
    for (int i = 0; i < 5; ++i) {
      auto init = receive();
      if (!init) return false;
      auto r = tunnel->decapsulate(*init, out);
      if (r.kind == wireguard::ResultKind::WriteToNetwork) {
        send(r.packet);
        return true;
      }
    }
    return false;
  }
  // The next inner packet from the loop (skipping keepalives).
  std::optional<Bytes> receive_packet() {
    for (int i = 0; i < 20; ++i) {
      auto d = receive();
      if (!d) return std::nullopt;
      auto r = tunnel->decapsulate(*d, out);
      if (r.kind == wireguard::ResultKind::WriteToTunnelV4) return Bytes(r.packet.begin(), r.packet.end());
    }
    return std::nullopt;
  }
  Bytes encrypt(const Bytes& packet) {
    auto r = tunnel->encapsulate(packet, out);
    EXPECT_EQ(r.kind, wireguard::ResultKind::WriteToNetwork);
    return Bytes(r.packet.begin(), r.packet.end());
  }
};

class PacketLoopTest : public ::testing::Test {
 protected:
  wireguard::Key client_key = key_from(1);
  wireguard::Key client_public = wireguard::public_key_from_private(client_key);
  ScriptedPeer peer{client_public};
  RunningLoop loop;
  log::ScopedCapture logs;

  void start(std::shared_ptr<const Clock> clock = nullptr) {
    loop.start(peer.client_socket(loop.io), client_key, wireguard::public_key_from_private(peer.private_key),
               std::move(clock));
    ASSERT_TRUE(peer.complete_handshake()) << "no handshake initiation from the loop";
    // The loop has its session once it confirms it with its first datagram:
    // send a packet through and wait for it.
    loop.device->push(loop.tun->offloads ? framed(ip_packet(64, 0xfeed)) : ip_packet(64, 0xfeed));
    ASSERT_TRUE(peer.receive_packet());
    // Counted once it left, whether at once or from the queue it waited in
    // for the session.
    ASSERT_TRUE(eventually([&] { return loop.counters().bytes_tx == kStartBytes; })) << loop.counters().bytes_tx;
  }
  static constexpr std::uint64_t kStartBytes = 64;
  std::size_t count_lines(std::string_view needle) {
    std::size_t n = 0;
    for (const auto& l : logs.lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
};

TEST_F(PacketLoopTest, CarriesPacketsBothWaysAndCountsInnerBytesOnly) {
  start();
  std::uint64_t sent_bytes = kStartBytes;
  for (std::uint32_t i = 0; i < 20; ++i) {
    Bytes p = ip_packet(100 + i * 50, i);
    sent_bytes += p.size();
    loop.device->push(p);
    auto got = peer.receive_packet();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(*got, p);
  }
  std::uint64_t received_bytes = 0;
  std::vector<Bytes> expected;
  for (std::uint32_t i = 0; i < 20; ++i) {
    Bytes p = ip_packet(1420 - i * 3, 1000 + i);
    received_bytes += p.size();
    expected.push_back(p);
    peer.send(peer.encrypt(p));
  }
  ASSERT_TRUE(eventually([&] { return loop.written().size() == expected.size(); }));
  EXPECT_EQ(loop.written(), expected);
  ASSERT_TRUE(eventually([&] { return loop.counters().bytes_rx == received_bytes; }));
  EXPECT_TRUE(eventually([&] { return loop.counters().bytes_tx == sent_bytes; }))
      << loop.counters().bytes_tx << " != " << sent_bytes << ": inner sizes, not datagram sizes";
  EXPECT_EQ(count_lines("WARN"), 0u);
}

// Packets read while no session can carry them are queued by the tunnel.
// Once the relay answers the handshake they wait for, they must all leave at
// once and in order (not one per timer tick, and not only as later traffic
// pushes them out), and each counts once in bytes_tx as it leaves. Returns
// the packets, pushed while nothing could carry them.
std::vector<Bytes> push_while_unanswered(RunningLoop& loop) {
  std::vector<Bytes> queued;
  for (std::uint32_t i = 0; i < 40; ++i) {
    queued.push_back(ip_packet(200 + i, 5000 + i));
    loop.device->push(queued.back());
  }
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(loop.tun->mutex);
    return loop.tun->inbound.empty();
  }));
  return queued;
}

void expect_all_leave_counted(RunningLoop& loop, ScriptedPeer& peer, const std::vector<Bytes>& queued,
                              std::uint64_t counted_before) {
  std::vector<Bytes> arrived;
  std::uint64_t bytes = 0;
  for (const Bytes& p : queued) bytes += p.size();
  while (arrived.size() < queued.size()) {
    auto p = peer.receive_packet();
    if (!p) break;
    arrived.push_back(*p);
  }
  EXPECT_EQ(arrived.size(), queued.size());
  EXPECT_TRUE(arrived == queued) << "queued packets arrive complete and in the order they were read";
  EXPECT_TRUE(eventually([&] { return loop.counters().bytes_tx == counted_before + bytes; }))
      << "bytes_tx " << loop.counters().bytes_tx << " != " << counted_before << " + " << bytes << " queued";
}

// At connect: read while the first handshake runs.
TEST_F(PacketLoopTest, PacketsQueuedDuringTheHandshakeLeaveOnceItCompletes) {
  loop.timer_interval = std::chrono::hours(1);  // only the first tick, at once
  loop.start(peer.client_socket(loop.io), client_key, wireguard::public_key_from_private(peer.private_key));
  const std::vector<Bytes> queued = push_while_unanswered(loop);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(loop.first_handshakes, 0) << "no session before the relay answers";
  ASSERT_TRUE(peer.complete_handshake());
  expect_all_leave_counted(loop, peer, queued, 0);
  // Told on the answer itself: no timer tick came after the first.
  EXPECT_EQ(loop.first_handshakes, 1);
}

// After the session expired: the first packet read starts a new handshake
// and waits for it with the rest.
TEST_F(PacketLoopTest, PacketsQueuedAfterTheSessionExpiredLeaveOnceANewOneIsMade) {
  loop.timer_interval = std::chrono::hours(1);
  start(peer.clock);
  peer.clock->advance(wireguard::kRejectAfterTime + std::chrono::seconds(1));
  const std::vector<Bytes> queued = push_while_unanswered(loop);
  ASSERT_TRUE(peer.complete_handshake()) << "the new initiation";
  expect_all_leave_counted(loop, peer, queued, kStartBytes);
}

std::uint64_t counter_of(const Bytes& datagram) {
  std::uint64_t c = 0;
  for (int i = 7; i >= 0; --i) c = (c << 8) | datagram[8 + static_cast<std::size_t>(i)];
  return c;
}

// The next inner packet the peer receives, keepalives skipped; its counter
// must follow `last` (the counter of the datagram before it), which it
// then becomes. Nothing when no datagram came.
std::optional<Bytes> next_inner_packet(ScriptedPeer& peer, std::optional<std::uint64_t>& last) {
  for (;;) {
    auto d = peer.receive();
    if (!d) return std::nullopt;
    auto r = peer.tunnel->decapsulate(*d, peer.out);
    if (r.kind != wireguard::ResultKind::WriteToTunnelV4) continue;
    if (last) {
      EXPECT_EQ(counter_of(*d), *last + 1);
    }
    last = counter_of(*d);
    return Bytes(r.packet.begin(), r.packet.end());
  }
}

// With crypto workers, batches large enough to be spread: datagrams leave
// in the order the packets were read, with consecutive counters; arrivals
// are written in order, repeats and forgeries inside a batch refused, and
// both counters carry the inner bytes exactly.
TEST_F(PacketLoopTest, CryptoWorkersKeepWireOrderCountersAndReplayRules) {
  loop.crypto_workers = 3;
  start();
  const std::uint64_t tx0 = kStartBytes;

  std::vector<Bytes> out_packets;
  std::uint64_t sent_bytes = 0;
  for (std::uint32_t i = 0; i < 96; ++i) {
    out_packets.push_back(ip_packet(60 + (i * 89) % 1360, 20000 + i));
    sent_bytes += out_packets.back().size();
  }
  loop.device->push_all(out_packets);
  std::optional<std::uint64_t> last;
  for (std::size_t i = 0; i < out_packets.size(); ++i) {
    auto p = next_inner_packet(peer, last);
    ASSERT_TRUE(p) << "datagram " << i;
    ASSERT_EQ(*p, out_packets[i]) << "datagram " << i;
  }
  EXPECT_TRUE(eventually([&] { return loop.counters().bytes_tx == tx0 + sent_bytes; }))
      << loop.counters().bytes_tx - tx0 << " != " << sent_bytes;

  // Toward the loop: one burst, with repeats and a forgery among good ones.
  std::vector<Bytes> expected;
  std::vector<Bytes> burst;
  std::uint64_t received_bytes = 0;
  for (std::uint32_t i = 0; i < 90; ++i) {
    Bytes p = ip_packet(1400 - i * 7, 30000 + i);
    burst.push_back(peer.encrypt(p));
    expected.push_back(p);
    received_bytes += p.size();
  }
  burst.insert(burst.begin() + 30, burst[12]);  // repeated inside the burst
  Bytes forged = burst[50];
  forged[60] ^= 0x10;
  burst.insert(burst.begin() + 50, forged);  // its genuine twin follows
  burst.push_back(burst[0]);
  for (const Bytes& d : burst) peer.send(d);
  ASSERT_TRUE(eventually([&] { return loop.written().size() >= expected.size(); }))
      << loop.written().size() << " of " << expected.size();
  ASSERT_TRUE(eventually([&] { return count_lines("Decapsulate error: ") >= 3; }));
  EXPECT_EQ(loop.written(), expected);
  EXPECT_EQ(count_lines("Decapsulate error: "), 3u);
  EXPECT_TRUE(eventually([&] { return loop.counters().bytes_rx == received_bytes; }))
      << loop.counters().bytes_rx << " != " << received_bytes;
  loop.finish();
  EXPECT_TRUE(loop.tun->destroyed);
}

TEST_F(PacketLoopTest, StopsOnTrueOnlyAndDropsTheDevice) {
  start();
  loop.stop->set(false);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(loop.ended);
  EXPECT_EQ(count_lines("Tunnel shutdown signal received"), 0u);
  loop.stop->set(true);
  ASSERT_TRUE(eventually([&] { return loop.ended.load(); }));
  EXPECT_TRUE(loop.tun->destroyed) << "the loop drops the device when it ends";
  EXPECT_TRUE(loop.device_dropped_off_runtime());
  std::vector<std::string> mine;
  for (const auto& l : logs.lines()) {
    if (l.find("quorvel_client_lib::tunnel::packet_loop") != std::string::npos) mine.push_back(l);
  }
  ASSERT_GE(mine.size(), 2u);
  EXPECT_EQ(mine[mine.size() - 2], "INFO quorvel_client_lib::tunnel::packet_loop: Tunnel shutdown signal received");
  EXPECT_EQ(mine.back(), "INFO quorvel_client_lib::tunnel::packet_loop: Tunnel loop exited");
  loop.finish();
}

TEST_F(PacketLoopTest, DropsCorruptedReplayedAndEmptyDatagrams) {
  start();
  Bytes p = ip_packet(200, 7);
  Bytes datagram = peer.encrypt(p);
  peer.send(datagram);
  ASSERT_TRUE(eventually([&] { return loop.written().size() == 1; }));

  peer.send(datagram);  // replayed
  Bytes corrupted = peer.encrypt(ip_packet(200, 8));
  corrupted[40] ^= 0x01;
  peer.send(corrupted);
  Bytes garbage(90, 0xab);
  peer.send(garbage);
  peer.send(Bytes{});  // empty: ignored without a word
  ASSERT_TRUE(eventually([&] { return count_lines("Decapsulate error: ") >= 3; }));
  // A good packet after them still goes through.
  Bytes after = ip_packet(300, 9);
  peer.send(peer.encrypt(after));
  ASSERT_TRUE(eventually([&] { return loop.written().size() == 2; }));
  EXPECT_EQ(loop.written()[1], after);
  EXPECT_EQ(count_lines("Decapsulate error: "), 3u);
  EXPECT_EQ(loop.counters().bytes_rx, p.size() + after.size());
}

TEST_F(PacketLoopTest, PartialOrFailedDeviceWriteIsOneErrorAndStillCounted) {
  start();
  {
    std::lock_guard lock(loop.tun->mutex);
    loop.tun->take = 50;
  }
  Bytes p = ip_packet(120, 1);
  peer.send(peer.encrypt(p));
  ASSERT_TRUE(eventually([&] { return count_lines("TUN write error: ") == 1; }));
  {
    std::lock_guard lock(loop.tun->mutex);
    EXPECT_EQ(loop.tun->write_calls, 1u) << "the tail is never written as a packet of its own";
    loop.tun->take.reset();
    loop.tun->fail_writes = true;
  }
  peer.send(peer.encrypt(ip_packet(80, 2)));
  ASSERT_TRUE(eventually([&] { return count_lines("TUN write error: device gone") == 1; }));
  ASSERT_TRUE(eventually([&] { return loop.counters().bytes_rx == 200; }));
}

TEST_F(PacketLoopTest, FailedFirstHandshakeSendIsLoggedAndTheTimerRetries) {
  // The relay's port is closed when the loop starts, and the socket already
  // holds the kernel's "port unreachable", so the first send fails.
  auto clock = std::make_shared<ManualClock>();
  udp::socket socket(loop.io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  udp::endpoint relay;
  {
    udp::socket closed(peer.io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    relay = closed.local_endpoint();
  }
  socket.connect(relay);
  const std::uint8_t probe = 0;
  socket.send(asio::buffer(&probe, 1));
  ASSERT_TRUE(testing::socket_error_arrives(socket.native_handle())) << "the kernel's port unreachable";
  loop.start(std::move(socket), client_key, wireguard::public_key_from_private(peer.private_key), clock);

  ASSERT_TRUE(eventually([&] { return count_lines("Failed to send handshake: Connection refused") == 1; }));
  EXPECT_EQ(count_lines("ERROR quorvel_client_lib::tunnel::packet_loop: Failed to send handshake"), 1u);
  // The relay comes up; once the retransmit time has passed the timer sends
  // a fresh initiation and the handshake completes.
  udp::socket relay_socket(peer.io, relay);
  peer.socket = std::move(relay_socket);
  timeval tv{.tv_sec = 0, .tv_usec = 200'000};
  ::setsockopt(peer.socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(loop.ended) << "the loop keeps running";
  clock->advance(6s);
  std::array<std::uint8_t, 2048> buf{};
  udp::endpoint from;
  std::optional<std::size_t> got;
  const auto deadline = std::chrono::steady_clock::now() + testing::kGenerousWait;
  while (!got && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::recv(peer.socket.native_handle(), buf.data(), buf.size(), 0);
    if (n > 0) got = static_cast<std::size_t>(n);
  }
  ASSERT_TRUE(got) << "no retransmitted initiation";
  EXPECT_EQ(*got, 148u);
  EXPECT_EQ(buf[0], 1) << "message type 1: handshake initiation";
  EXPECT_EQ(count_lines("Tunnel loop exited"), 0u);
  loop.finish();
}

// The relay's answers as the creator hears of them: an idle tunnel says
// nothing however long; data that goes unanswered is told once nothing came
// back for the handshake WireGuard starts after that silence and its first
// attempt (20 s), and the relay's next packet is told as answering again.
TEST_F(PacketLoopTest, DataTheRelayLeavesUnansweredIsToldAfterTheSilenceHandshakesFirstAttempt) {
  auto clock = std::make_shared<ManualClock>();
  start(clock);
  auto reports = [&] {
    std::lock_guard lock(loop.failure_mutex);
    return loop.answering;
  };
  auto ticks = [] { std::this_thread::sleep_for(30ms); };  // a few of the loop's timer ticks
  // The relay answers start()'s packet, as a WireGuard peer would.
  peer.send(peer.encrypt(ip_packet(60, 1)));
  ASSERT_TRUE(eventually([&] { return loop.counters().bytes_rx == 60; }));
  // Idle for as long as the session lasts without a new handshake.
  for (int step = 0; step < 4; ++step) {
    clock->advance(30s);
    ticks();
  }
  EXPECT_TRUE(reports().empty()) << "an idle tunnel asks the relay nothing";

  // Nothing of what goes out from here is answered.
  std::this_thread::sleep_for(30ms);
  while (peer.receive(50ms)) {
  }
  for (int second = 0; second < 19; ++second) {
    loop.device->push(ip_packet(64, static_cast<std::uint16_t>(second)));
    ticks();
    clock->advance(1s);
  }
  clock->advance(750ms);
  ticks();
  EXPECT_TRUE(reports().empty()) << "19.75 s unanswered: the silence handshake's first attempt still runs";
  clock->advance(250ms);
  ASSERT_TRUE(eventually([&] { return !reports().empty(); }));
  EXPECT_EQ(reports(), std::vector<bool>{false});
  EXPECT_EQ(count_lines("WARN quorvel_client_lib::tunnel::packet_loop: The relay did not answer the WireGuard handshake"),
            1u);
  for (int second = 0; second < 30; ++second) {
    clock->advance(1s);
    ticks();
  }
  EXPECT_EQ(reports(), std::vector<bool>{false}) << "told once while the handshake goes on unanswered";

  // The relay answers again: its next packet is told.
  peer.send(peer.encrypt(ip_packet(80, 7)));
  ASSERT_TRUE(eventually([&] { return reports().size() == 2; }));
  EXPECT_EQ(reports(), (std::vector<bool>{false, true}));
  EXPECT_EQ(count_lines("The relay answers again"), 1u);
  EXPECT_EQ(loop.first_handshakes, 1);
  EXPECT_FALSE(loop.ended);
  loop.finish();
}

TEST_F(PacketLoopTest, UnusablePeerKeyEndsAtOnceWithOneError) {
  udp::socket socket(loop.io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  socket.connect(peer.socket.local_endpoint());
  loop.start(std::move(socket), client_key, wireguard::Key{});  // all-zero key: not a usable X25519 key
  ASSERT_TRUE(eventually([&] { return loop.ended.load(); }));
  EXPECT_EQ(count_lines("ERROR quorvel_client_lib::tunnel::packet_loop: Failed to create WireGuard tunnel state: "),
            1u);
  EXPECT_EQ(count_lines("Tunnel loop exited"), 0u);
  EXPECT_TRUE(loop.tun->destroyed);
  EXPECT_TRUE(loop.device_dropped_off_runtime());
  std::lock_guard lock(loop.failure_mutex);
  ASSERT_EQ(loop.failures.size(), 1u);
  EXPECT_EQ(loop.failures[0].rfind("Failed to create WireGuard tunnel state: ", 0), 0u) << loop.failures[0];
}

// `ip link del` of the adapter: every read fails at once from then on. The
// loop must end (not spin on the error), say so once and tell its creator.
TEST_F(PacketLoopTest, AVanishedAdapterEndsTheLoopWithOneErrorAndTellsTheCreator) {
  start();
  {
    std::lock_guard lock(loop.tun->mutex);
    loop.tun->fail_reads = true;
  }
  ASSERT_TRUE(eventually([&] { return loop.ended.load(); })) << "the loop keeps retrying a dead adapter";
  EXPECT_EQ(count_lines("TUN read error: "), 1u);
  EXPECT_EQ(count_lines("ERROR quorvel_client_lib::tunnel::packet_loop: TUN read error: File descriptor in bad state"),
            1u);
  EXPECT_EQ(count_lines("Tunnel shutdown signal received"), 0u);
  EXPECT_EQ(count_lines("Tunnel loop exited"), 1u);
  {
    std::lock_guard lock(loop.tun->mutex);
    EXPECT_LE(loop.tun->read_calls, 100u);
  }
  EXPECT_TRUE(loop.tun->destroyed);
  std::lock_guard lock(loop.failure_mutex);
  EXPECT_EQ(loop.failures, (std::vector<std::string>{"The tunnel adapter was removed"}));
}

// Anyone who can reach the socket can send datagrams that do not decrypt:
// a few lines and a count, not a line each.
TEST_F(PacketLoopTest, AFloodOfBadDatagramsLogsABurstAndACount) {
  start();
  Bytes garbage(90, 0xab);
  garbage[0] = 4;  // a transport message under an index nobody gave out
  // Few enough that the socket buffer drops none of them.
  for (int i = 0; i < 100; ++i) peer.send(garbage);
  // Datagrams are handled in order: once the good one is through, all the
  // bad ones were seen.
  Bytes after = ip_packet(300, 9);
  peer.send(peer.encrypt(after));
  ASSERT_TRUE(eventually([&] { return loop.written().size() == 1; }, 10000ms));
  loop.finish();
  std::size_t lines = 0;
  std::string summary;
  for (const auto& l : logs.lines()) {
    if (l.find("Decapsulate error: ") == std::string::npos) continue;
    ++lines;
    if (l.find("suppressed") != std::string::npos) summary = l;
  }
  EXPECT_LE(lines, 6u);
  EXPECT_NE(summary.find("(95 more like it suppressed in the last "), std::string::npos) << summary;
}

// Two loops against each other, both directions at once, in bursts larger
// than a batch: nothing may be lost while the other direction is busy. The
// second loop runs on a multi-threaded runtime, where its two directions
// run in parallel.
// With offloads every frame read is cut into MTU-sized packets, and with
// crypto workers one batch is sealed while the next is read: whatever the
// overlap, the packets leave in the order they were cut, with counters one
// apart, and the counters carry exactly their bytes.
class PacketLoopOffloadTest : public PacketLoopTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(PacketLoopOffloadTest, FramesLeaveCutInOrderWithCountersAndBytes) {
  loop.tun->offloads = true;
  loop.crypto_workers = GetParam();
  // Room for the whole burst at the peer, which reads and decrypts one
  // datagram at a time (past the usual limit where the test may).
  const int room = 4 << 20;
  ::setsockopt(peer.socket.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
  start();
  const std::uint64_t tx0 = kStartBytes;

  // More packets than the batches the loop keeps in flight (about ten
  // batches: the ring of batches comes round), in frames of different
  // lengths; the last one a small packet on its own.
  constexpr std::size_t kMss = 400;
  std::vector<Bytes> frames;
  std::size_t packets = 0;
  std::uint32_t seq = 1'000'000;
  for (std::size_t i = 0; i < 40; ++i) {
    const std::size_t segments = 1 + (i * 7) % 30;
    frames.push_back(tcp_frame(segments, kMss, seq));
    seq += static_cast<std::uint32_t>(segments * kMss);
    packets += segments;
  }
  frames.push_back(framed(ip_packet(200, 0xabcd)));
  loop.device->push_all(frames);

  std::optional<std::uint64_t> last;
  std::uint32_t expect_seq = 1'000'000;
  for (std::size_t i = 0; i < packets + 1; ++i) {
    auto next = next_inner_packet(peer, last);
    ASSERT_TRUE(next) << "datagram " << i << " of " << packets + 1;
    const Bytes& p = *next;
    if (i == packets) {
      EXPECT_EQ(p, ip_packet(200, 0xabcd));
      break;
    }
    ASSERT_EQ(p.size(), 40 + kMss) << "packet " << i;
    const std::uint32_t got_seq = (std::uint32_t{p[24]} << 24) | (p[25] << 16) | (p[26] << 8) | p[27];
    ASSERT_EQ(got_seq, expect_seq) << "packet " << i;
    EXPECT_EQ(p[40], static_cast<std::uint8_t>(got_seq)) << "packet " << i;
    EXPECT_EQ(p[40 + kMss - 1], static_cast<std::uint8_t>(got_seq + kMss - 1)) << "packet " << i;
    expect_seq += kMss;
  }
  const std::uint64_t carried = tx0 + packets * (40 + kMss) + 200;
  EXPECT_TRUE(eventually([&] { return loop.counters().bytes_tx == carried; }))
      << loop.counters().bytes_tx << " != " << carried;
  EXPECT_EQ(count_lines("TUN frame dropped"), 0u);
  loop.finish();
  EXPECT_TRUE(loop.tun->destroyed);
}

INSTANTIATE_TEST_SUITE_P(Workers, PacketLoopOffloadTest, ::testing::Values(0, 1, 3));

void bursts_both_ways_lose_nothing(std::size_t crypto_workers, bool rekey = false) {
  log::ScopedCapture logs;
  const wireguard::Key a_key = key_from(5), b_key = key_from(6);
  RunningLoop a, b;
  b.threads = 4;
  a.crypto_workers = b.crypto_workers = crypto_workers;
  udp::socket a_socket(a.io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  udp::socket b_socket(b.io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  a_socket.connect(b_socket.local_endpoint());
  b_socket.connect(a_socket.local_endpoint());
  // Room for the bursts on loopback.
  for (auto* s : {&a_socket, &b_socket}) s->set_option(asio::socket_base::receive_buffer_size(4 << 20));
  // Each loop sends a handshake initiation as it starts. Two initiations
  // that cross are settled only by the retransmit jitter, which the stepped
  // clock here can keep in step for many rounds, so a's first initiation is
  // taken out of b's socket before b starts: b's own initiation is then the
  // only one in flight, and a answers it. Protocol time is moved on in small
  // steps so the handshake takes well under a second.
  auto clock = std::make_shared<ManualClock>();
  const int b_fd = b_socket.native_handle();
  a.start(std::move(a_socket), a_key, wireguard::public_key_from_private(b_key), clock);
  pollfd waiting{.fd = b_fd, .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&waiting, 1, 5000), 1) << "a's first initiation";
  std::array<std::uint8_t, 2048> discard{};
  while (::recv(b_fd, discard.data(), discard.size(), MSG_DONTWAIT) > 0) {
  }
  b.start(std::move(b_socket), b_key, wireguard::public_key_from_private(a_key), clock);

  // Packets sent before the handshake are queued by the protocol object;
  // send one each way, the initiator's first, and wait for it so the bursts
  // run over a session.
  b.device->push(ip_packet(60, 0));
  for (int step = 0; step < 150 && a.written().size() < 1; ++step) {
    std::this_thread::sleep_for(15ms);
    clock->advance(100ms);
  }
  a.device->push(ip_packet(60, 0));
  for (int step = 0; step < 150 && b.written().size() < 1; ++step) {
    std::this_thread::sleep_for(15ms);
    clock->advance(100ms);
  }
  ASSERT_EQ(b.written().size(), 1u);
  ASSERT_EQ(a.written().size(), 1u);
  constexpr std::uint32_t kCount = 300;
  // A burst each way at once; every packet arrives, in order, and the
  // counters grow by exactly the bytes carried.
  auto burst = [&](std::uint32_t round) {
    const std::uint64_t a_tx0 = a.counters().bytes_tx, b_tx0 = b.counters().bytes_tx;
    const std::uint64_t a_rx0 = a.counters().bytes_rx, b_rx0 = b.counters().bytes_rx;
    const std::size_t a_seen = a.written().size(), b_seen = b.written().size();
    std::vector<Bytes> to_b, to_a;
    for (std::uint32_t i = 1; i <= kCount; ++i) {
      to_b.push_back(ip_packet(40 + (i * 37 + round) % 1380, round * 1000000 + i));
      to_a.push_back(ip_packet(40 + (i * 53 + round) % 1380, round * 1000000 + 100000 + i));
    }
    std::thread pusher([&] {
      for (std::uint32_t i = 0; i < kCount; ++i) {
        a.device->push(to_b[i]);
        b.device->push(to_a[i]);
      }
    });
    pusher.join();
    ASSERT_TRUE(eventually([&] { return b.written().size() == b_seen + kCount && a.written().size() == a_seen + kCount; }))
        << "round " << round << ": b got " << b.written().size() - b_seen << ", a got " << a.written().size() - a_seen;
    const std::vector<Bytes> at_b = b.written(), at_a = a.written();
    EXPECT_EQ(std::vector<Bytes>(at_b.begin() + static_cast<std::ptrdiff_t>(b_seen), at_b.end()), to_b);
    EXPECT_EQ(std::vector<Bytes>(at_a.begin() + static_cast<std::ptrdiff_t>(a_seen), at_a.end()), to_a);
    std::uint64_t a_tx = a_tx0, b_tx = b_tx0;
    for (std::uint32_t i = 0; i < kCount; ++i) {
      a_tx += to_b[i].size();
      b_tx += to_a[i].size();
    }
    // Both counters of both sides, beside what they should read: a shortfall
    // of bytes_tx alone is a packet sent by a road that did not count it.
    auto counters = [&] {
      const TrafficStats at_a = a.counters(), at_b = b.counters();
      return fmt::format("round {}: a bytes_tx {} (want {}), bytes_rx {} (want {}); "
                         "b bytes_tx {} (want {}), bytes_rx {} (want {})",
                         round, at_a.bytes_tx, a_tx, at_a.bytes_rx, a_rx0 + (b_tx - b_tx0), at_b.bytes_tx, b_tx,
                         at_b.bytes_rx, b_rx0 + (a_tx - a_tx0));
    };
    ASSERT_TRUE(eventually([&] {
      const TrafficStats at_a = a.counters(), at_b = b.counters();
      return at_a.bytes_tx == a_tx && at_b.bytes_tx == b_tx && at_a.bytes_rx - a_rx0 == b_tx - b_tx0 &&
             at_b.bytes_rx - b_rx0 == a_tx - a_tx0;
    })) << counters();
  };
  burst(0);
  if (rekey) {
    // The session is old enough that the next packet b sends starts a new
    // handshake, and young enough to carry data meanwhile: the handshake's
    // messages cross the bursts' data both ways, and nothing may overtake
    // or be lost while the keys change.
    clock->advance(std::chrono::seconds(125));
    auto handshakes = [&] {
      std::size_t n = 0;
      for (const auto& l : logs.lines()) n += l.find("Handshake completed") != std::string::npos;
      return n;
    };
    // How long the new handshake takes depends on the machine's load: the
    // bursts go on until it is done (protocol time moving on a second a
    // round, for a retransmit if a message was lost), then one more runs
    // over the new session.
    std::uint32_t round = 1;
    for (; round < 30 && handshakes() < 2; ++round) {
      burst(round);
      clock->advance(std::chrono::seconds(1));
    }
    burst(round);
    EXPECT_EQ(handshakes(), 2u) << "the first session and the one made during the bursts";
  }
  a.finish();
  b.finish();
  EXPECT_TRUE(a.ended && b.ended);
  EXPECT_TRUE(a.tun->destroyed && b.tun->destroyed);
  EXPECT_TRUE(b.device_dropped_off_runtime()) << "four runtime threads";
}

TEST(PacketLoopPair, BurstsBothWaysLoseNothing) { bursts_both_ways_lose_nothing(0); }

// The same with the cipher work spread over workers on both sides.
TEST(PacketLoopPair, BurstsBothWaysLoseNothingWithCryptoWorkers) { bursts_both_ways_lose_nothing(3); }

// A new session made while the bursts run, with and without workers.
TEST(PacketLoopPair, BurstsAcrossANewSessionLoseNothing) { bursts_both_ways_lose_nothing(0, true); }
TEST(PacketLoopPair, BurstsAcrossANewSessionLoseNothingWithCryptoWorkers) { bursts_both_ways_lose_nothing(2, true); }

}  // namespace
}  // namespace quorvel::tunnel
