#include "tunnel/tunnel_transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quorvel::tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// A transport connected to a plain loopback socket standing in for the relay.
struct Pair {
  asio::io_context io;
  udp::socket relay{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::optional<TunnelTransport> transport;

  Pair() {
    udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    socket.connect(relay.local_endpoint());
    relay.connect(socket.local_endpoint());
    transport.emplace(TunnelTransport::udp(std::move(socket)));
  }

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
  const std::vector<std::string> sent = {"a", "", "three", std::string(1400, 'x')};
  for (const auto& d : sent) pair.relay.send(asio::buffer(d));

  std::vector<std::vector<std::uint8_t>> storage(8, std::vector<std::uint8_t>(2048));
  std::vector<DatagramSlot> slots;
  for (auto& s : storage) slots.push_back({s.data(), s.size(), 0});
  Status ready = pair.run(pair.transport->wait_readable());
  ASSERT_TRUE(ready);
  auto count = pair.transport->try_recv_batch(slots);
  ASSERT_TRUE(count);
  ASSERT_EQ(*count, sent.size()) << "loopback delivers all four before we look";
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(std::string(reinterpret_cast<char*>(slots[i].data), slots[i].size), sent[i]) << i;
  }
  auto none = pair.transport->try_recv_batch(slots);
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
  for (const auto& expected : out) {
    char buf[64];
    std::size_t n = pair.relay.receive(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, n), expected);
  }
}

TEST(TunnelTransport, SingleSendAndReceive) {
  Pair pair;
  const std::uint8_t hello[] = {1, 2, 3};
  Status sent = pair.run(pair.transport->send(hello));
  ASSERT_TRUE(sent);
  std::uint8_t buf[16];
  EXPECT_EQ(pair.relay.receive(asio::buffer(buf)), 3u);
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
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string d = "payload";
  std::vector<DatagramSlot> slots(3, DatagramSlot{reinterpret_cast<std::uint8_t*>(d.data()), d.size(), d.size()});
  std::vector<std::string> errors;
  std::function<void(const AppError&)> on_error = [&](const AppError& e) { errors.push_back(e.text()); };
  std::size_t sent = pair.run(pair.transport->send_batch(slots, on_error));
  ASSERT_EQ(errors.size(), 1u) << "one datagram takes the pending error, the rest go";
  EXPECT_EQ(errors[0], "Connection refused");
  EXPECT_EQ(sent, 2u);
}

}  // namespace
}  // namespace quorvel::tunnel
