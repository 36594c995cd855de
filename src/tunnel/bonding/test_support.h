// Helpers shared by the bonding tests: running a coroutine to its end on a
// private io_context, and a loopback "aggregator" socket a channel socket is
// connected to, which reads what the channels sent without a fixed window.
#pragma once

#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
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
  using Datagrams = std::vector<std::pair<std::vector<std::uint8_t>, asio::ip::udp::endpoint>>;

  explicit LoopbackPeer(asio::io_context& io) : io(io), socket(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    socket.non_blocking(true);
  }
  asio::ip::udp::endpoint endpoint() const { return socket.local_endpoint(); }
  std::shared_ptr<asio::ip::udp::socket> connected_socket() {
    auto s = std::make_shared<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    s->non_blocking(true);
    s->connect(endpoint());
    made.push_back(s);
    return s;
  }
  // Every datagram sent to the peer so far by the sockets connected_socket()
  // made and by `also`, with its sender, in arrival order. A send returns
  // before a loaded machine has delivered the datagram, so each of those
  // sockets sends a marker after what it sent, and the peer reads until
  // every marker is in (a socket keeps its datagrams in order), waiting as
  // long as it takes up to a generous deadline.
  Datagrams drain(const std::vector<std::shared_ptr<asio::ip::udp::socket>>& also = {}) {
    std::size_t markers = 0;
    auto mark = [&](asio::ip::udp::socket& s) {
      boost::system::error_code ec;
      if (s.is_open()) s.send_to(asio::buffer(kMarker), endpoint(), 0, ec);
      if (!ec && s.is_open()) ++markers;
    };
    for (const auto& weak : made) {
      if (auto s = weak.lock()) mark(*s);
    }
    for (const auto& s : also) mark(*s);
    Datagrams out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (markers > 0) {
      std::vector<std::uint8_t> buffer(65536);
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      std::size_t n = socket.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec == asio::error::would_block) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd waiting{.fd = socket.native_handle(), .events = POLLIN, .revents = 0};
        ::poll(&waiting, 1, static_cast<int>(left.count()));
        continue;
      }
      if (ec) continue;  // an error the kernel queued for an earlier send of the peer's
      buffer.resize(n);
      if (buffer == std::vector<std::uint8_t>(kMarker.begin(), kMarker.end())) {
        --markers;
        continue;
      }
      out.emplace_back(std::move(buffer), from);
    }
    return out;
  }
  asio::io_context& io;
  asio::ip::udp::socket socket;

 private:
  // Shorter than any frame's header.
  static constexpr std::array<std::uint8_t, 7> kMarker = {'d', 'r', 'a', 'i', 'n', 'e', 'd'};
  std::vector<std::weak_ptr<asio::ip::udp::socket>> made;
};

}  // namespace quorvel::bonding::testing
