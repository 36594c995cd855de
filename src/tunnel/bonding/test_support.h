// Helpers shared by the bonding tests: running a coroutine to its end on a
// private io_context, and a loopback "aggregator" socket a channel socket is
// connected to.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace quorvel::bonding::testing {

namespace asio = boost::asio;

inline void run(asio::io_context& io, asio::awaitable<void> task);

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  run(io, [&](asio::awaitable<T> t) -> asio::awaitable<void> { out.emplace(co_await std::move(t)); }(std::move(task)));
  return std::move(*out);
}

inline void run(asio::io_context& io, asio::awaitable<void> task) {
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  io.restart();
  while (!done) {
    if (io.run_one_for(std::chrono::seconds(5)) == 0) break;
  }
  if (error) std::rethrow_exception(error);
  if (!done) throw std::runtime_error("task did not finish");
}

// A UDP socket on 127.0.0.1 standing for the aggregator, and channel
// sockets connected to it.
struct LoopbackPeer {
  explicit LoopbackPeer(asio::io_context& io) : io(io), socket(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    socket.non_blocking(true);
  }
  asio::ip::udp::endpoint endpoint() const { return socket.local_endpoint(); }
  std::shared_ptr<asio::ip::udp::socket> connected_socket() {
    auto s = std::make_shared<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    s->non_blocking(true);
    s->connect(endpoint());
    return s;
  }
  // Every datagram waiting now, with its sender.
  std::vector<std::pair<std::vector<std::uint8_t>, asio::ip::udp::endpoint>> drain() {
    std::vector<std::pair<std::vector<std::uint8_t>, asio::ip::udp::endpoint>> out;
    for (;;) {
      std::vector<std::uint8_t> buffer(65536);
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      std::size_t n = socket.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec) break;
      buffer.resize(n);
      out.emplace_back(std::move(buffer), from);
    }
    return out;
  }
  asio::io_context& io;
  asio::ip::udp::socket socket;
};

}  // namespace quorvel::bonding::testing
