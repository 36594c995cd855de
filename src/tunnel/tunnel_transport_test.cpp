/*
 * Tests the Udp kind of TunnelTransport over loopback sockets. The cases cover single send and
 * receive, batch receive with empty and large datagrams, batch send order, equal-size runs sent as
 * segmented messages, coalesced receives split back into datagrams, and per-datagram errors after
 * the peer closes. Pair connects a transport's socket and a plain relay socket to each other, and
 * runs one awaitable to completion on its io_context.
 */
#include "tunnel/tunnel_transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/testing/eventually.h"

namespace quorvel::tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// A transport connected to a plain loopback socket standing in for the relay.
struct Pair {
  asio::io_context io;
  udp::socket relay{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::optional<TunnelTransport> transport;
  int fd = -1;  // the transport's socket

  // Each socket is connected to the other, so the transport's sends reach the relay and the
  // relay's plain send() reaches the transport; the native handle is read before the move so tests
  // can watch the socket's pending error.
  Pair() {
    udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    socket.connect(relay.local_endpoint());
    relay.connect(socket.local_endpoint());
    fd = socket.native_handle();
    transport.emplace(TunnelTransport::udp(std::move(socket)));
  }

  // restart() is needed because an earlier run() left the io_context stopped; an exception from
  // the coroutine is rethrown out of run(). The result is dereferenced unchecked, so the task must
  // finish before the io_context runs out of work.
  template <typename T>
  T run(asio::awaitable<T> task) {
    std::optional<T> result;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); },
                   [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    io.restart();
    io.run();
    return std::move(*result);
  }
};

TEST(TunnelTransport, BatchReceiveKeepsDatagramBoundariesAndOrder) {
  Pair pair;
  // Includes an empty datagram, which must still be listed as an entry of its own with size 0, and
  // a 1400-byte one.
  const std::vector<std::string> sent = {"a", "", "three", std::string(1400, 'x')};
  for (const auto& d : sent) pair.relay.send(asio::buffer(d));

  std::vector<std::vector<std::uint8_t>> storage(8, std::vector<std::uint8_t>(65536));
  std::vector<DatagramSlot> buffers;
  for (auto& s : storage) buffers.push_back({s.data(), s.size(), 0});
  // 8 buffers times kMaxSegments entries: the room try_recv_batch needs so every datagram of every
  // filled buffer can be listed.
  std::vector<DatagramSlot> slots(8 * TunnelTransport::kMaxSegments);
  // A loaded machine may deliver the four in more than one batch.
  std::vector<std::string> got;
  while (got.size() < sent.size()) {
    // try_recv_batch never waits, so each round first waits until something is readable.
    Status ready = pair.run(pair.transport->wait_readable());
    ASSERT_TRUE(ready);
    auto count = pair.transport->try_recv_batch(buffers, slots);
    ASSERT_TRUE(count);
    for (std::size_t i = 0; i < *count; ++i) got.emplace_back(reinterpret_cast<char*>(slots[i].data), slots[i].size);
  }
  EXPECT_EQ(got, sent);
  auto none = pair.transport->try_recv_batch(buffers, slots);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u) << "nothing waiting: no wait, no error";
}

TEST(TunnelTransport, BatchSendSendsEveryDatagramInOrder) {
  Pair pair;
  std::vector<std::string> out;
  for (int i = 0; i < 100; ++i) out.push_back("datagram " + std::to_string(i));
  std::vector<DatagramSlot> slots;
  for (auto& d : out) slots.push_back({reinterpret_cast<std::uint8_t*>(d.data()), d.size(), d.size()});
  int errors = 0;
  std::function<void(const AppError&)> on_error = [&](const AppError&) { ++errors; };
  std::size_t sent = pair.run(pair.transport->send_batch(slots, on_error));
  EXPECT_EQ(sent, out.size());
  EXPECT_EQ(errors, 0);
  // The relay reads one datagram per receive, so order and content must match the slots one by
  // one.
  for (const auto& expected : out) {
    char buf[64];
    std::size_t n = pair.relay.receive(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, n), expected);
  }
}

TEST(TunnelTransport, EqualSizedRunsKeepTheirDatagramBoundaries) {
  // Runs of equal sizes go out as one segmented message; the receiver must
  // still see every datagram on its own, the short tail of a run included.
  Pair pair;
  // A 1 MiB receive buffer lets all 73 datagrams queue at the relay before it starts reading.
  pair.relay.set_option(asio::socket_base::receive_buffer_size(1 << 20));
  std::vector<std::string> out;
  // 70 equal 1452-byte datagrams, more than kMaxSegments (64), followed by a 700-byte short tail
  // and then a new run of two.
  for (int i = 0; i < 70; ++i) out.push_back(std::string(1452, static_cast<char>('a' + i % 26)));
  out.push_back(std::string(700, 'z'));   // ends the run
  out.push_back(std::string(1452, 'y'));  // starts a new one
  out.push_back(std::string(1452, 'x'));
  std::vector<DatagramSlot> slots;
  for (auto& d : out) slots.push_back({reinterpret_cast<std::uint8_t*>(d.data()), d.size(), d.size()});
  int errors = 0;
  std::function<void(const AppError&)> on_error = [&](const AppError&) { ++errors; };
  EXPECT_EQ(pair.run(pair.transport->send_batch(slots, on_error)), out.size());
  EXPECT_EQ(errors, 0);
  std::vector<char> buf(65536);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::size_t n = pair.relay.receive(asio::buffer(buf));
    // Streaming i names the first datagram that came back wrong.
    ASSERT_EQ(std::string(buf.data(), n), out[i]) << i;
  }
}

TEST(TunnelTransport, CoalescedRunsArriveSplitIntoTheirDatagrams) {
  // Two transports: a segmented run from one may reach the other as one
  // coalesced buffer, which the receive must list datagram by datagram.
  asio::io_context io;
  udp::socket a(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  udp::socket b(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  a.connect(b.local_endpoint());
  b.connect(a.local_endpoint());
  // A 4 MiB receive buffer holds all 41 datagrams, which are read only after the sender is done.
  b.set_option(asio::socket_base::receive_buffer_size(4 << 20));
  auto sender = TunnelTransport::udp(std::move(a));
  auto receiver = TunnelTransport::udp(std::move(b));

  std::vector<std::string> out;
  for (int i = 0; i < 40; ++i) out.push_back(std::string(1000, static_cast<char>('A' + i % 26)));
  // The 4-byte tail is shorter than the run before it and must still arrive on its own.
  out.push_back("tail");
  std::vector<DatagramSlot> slots;
  for (auto& d : out) slots.push_back({reinterpret_cast<std::uint8_t*>(d.data()), d.size(), d.size()});
  std::function<void(const AppError&)> on_error = [](const AppError& e) { ADD_FAILURE() << e.text(); };
  std::size_t sent = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { sent = co_await sender.send_batch(slots, on_error); },
                 asio::detached);
  io.run();
  ASSERT_EQ(sent, out.size());

  std::vector<std::vector<std::uint8_t>> storage(4, std::vector<std::uint8_t>(65536));
  std::vector<DatagramSlot> buffers;
  for (auto& s : storage) buffers.push_back({s.data(), s.size(), 0});
  // 4 buffers times kMaxSegments: room to list every datagram even if each buffer holds a full
  // coalesced run.
  std::vector<DatagramSlot> datagrams(4 * TunnelTransport::kMaxSegments);
  std::vector<std::string> got;
  // The lambda returns true once all datagrams are in or a receive has failed, so a failure ends
  // the retries and the EXPECT reports it.
  testing::eventually([&] {
    auto n = receiver.try_recv_batch(buffers, datagrams);
    EXPECT_TRUE(n);
    for (std::size_t i = 0; n && i < *n; ++i) {
      got.emplace_back(reinterpret_cast<char*>(datagrams[i].data), datagrams[i].size);
    }
    return !n || got.size() >= out.size();
  });
  EXPECT_EQ(got, out);
}

TEST(TunnelTransport, SingleSendAndReceive) {
  Pair pair;
  const std::uint8_t hello[] = {1, 2, 3};
  Status sent = pair.run(pair.transport->send(hello));
  ASSERT_TRUE(sent);
  std::uint8_t buf[16];
  EXPECT_EQ(pair.relay.receive(asio::buffer(buf)), 3u);
  // 4 bytes, without the string literal's terminating NUL.
  pair.relay.send(asio::buffer("pong", 4));
  std::array<std::uint8_t, 16> in{};
  Result<std::size_t> n = pair.run(pair.transport->recv(in));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
}

TEST(TunnelTransport, ErrorsOfAClosedPeerAreReportedPerDatagram) {
  Pair pair;
  // Nobody listens at the relay's address any more: the kernel answers the
  // first datagram with "port unreachable", which fails the next send.
  pair.relay.close();
  const std::uint8_t probe[] = {0};
  (void)pair.run(pair.transport->send(probe));
  // The probe only triggers the ICMP answer; this waits until the resulting error is pending on
  // the transport's socket.
  ASSERT_TRUE(testing::socket_error_arrives(pair.fd)) << "the kernel's port unreachable";
  // Growing sizes: each datagram is a message of its own.
  std::string d = "payload-longer";
  std::vector<DatagramSlot> slots;
  for (std::size_t size : {5, 7, 9}) slots.push_back({reinterpret_cast<std::uint8_t*>(d.data()), size, size});
  std::vector<std::string> errors;
  std::function<void(const AppError&)> on_error = [&](const AppError& e) { errors.push_back(e.text()); };
  // The first message takes the pending "Connection refused", and the other two are still sent, so
  // exactly one error and two sent.
  std::size_t sent = pair.run(pair.transport->send_batch(slots, on_error));
  ASSERT_EQ(errors.size(), 1u) << "one datagram takes the pending error, the rest go";
  EXPECT_EQ(errors[0], "Connection refused");
  EXPECT_EQ(sent, 2u);
}

}  // namespace
}  // namespace quorvel::tunnel
