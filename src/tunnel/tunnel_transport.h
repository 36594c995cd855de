// TunnelTransport: the packet loop's network side. `Udp` is the tunnel's own
// UDP socket, bound to 0.0.0.0:0 and connected to the relay; each send is one
// datagram to the relay and each receive one datagram from it. `Bonded`
// carries the same datagrams over the bonding channels of a
// bonding::BondedTransport: sends are spread by its scheduler, receives
// come in order through its reorder buffer.
//
//   auto transport = TunnelTransport::udp(std::move(connected_socket));
//   Status sent = co_await transport.send(datagram);
//   Result<std::size_t> n = co_await transport.recv(buffer);
//
// The batch calls move many datagrams per system call (recvmmsg/sendmmsg) so
// the loop pays one wake-up and one kernel crossing per batch, not per packet.
// `send_batch` waits on a handle of its own, so one task may run it while
// another task uses the other calls; each of the two must stay on one
// strand. Pending waits end when the awaiting coroutine is cancelled (its
// cancellation slot) or on `cancel()`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "util/result.h"

namespace quorvel::bonding {
class BondedTransport;
}

namespace quorvel::tunnel {

// One datagram of a batch: where its bytes are (or go) and how many.
struct DatagramSlot {
  std::uint8_t* data = nullptr;
  std::size_t capacity = 0;  // receive: room in `data`
  std::size_t size = 0;      // receive: bytes received; send: bytes to send
};

class TunnelTransport {
 public:
  enum class Kind { Udp, Bonded };

  static TunnelTransport udp(boost::asio::ip::udp::socket socket);
  // The first send (the handshake) waits up to 3 s for a usable channel
  // while none is there yet, instead of failing at once.
  static TunnelTransport bonded(const boost::asio::any_io_executor& executor,
                                std::shared_ptr<bonding::BondedTransport> transport);

  TunnelTransport(TunnelTransport&&) noexcept;
  TunnelTransport& operator=(TunnelTransport&&) noexcept;
  ~TunnelTransport();

  Kind kind() const { return kind_; }

  boost::asio::awaitable<Status> send(std::span<const std::uint8_t> datagram);
  boost::asio::awaitable<Result<std::size_t>> recv(std::span<std::uint8_t> buffer);

  // Waits until a receive would not block (or the wait is cancelled).
  boost::asio::awaitable<Status> wait_readable();
  // Receives what is waiting now into `buffers` (each able to hold 64 KiB:
  // the kernel may hand over several coalesced datagrams in one) and lists
  // the datagrams, in order, in `datagrams` (views into the buffers);
  // returns how many. At most datagrams.size() / kMaxSegments buffers are
  // filled, so the list always has room. 0 when nothing is waiting; an
  // error only when the first receive fails.
  static constexpr std::size_t kMaxSegments = 64;
  Result<std::size_t> try_recv_batch(std::span<DatagramSlot> buffers, std::span<DatagramSlot> datagrams);
  // Sends every slot in order. A datagram that fails is reported to
  // `on_error` and skipped; the others still go. Returns the number sent.
  boost::asio::awaitable<std::size_t> send_batch(std::span<const DatagramSlot> slots,
                                                 const std::function<void(const AppError&)>& on_error);

  // Ends pending waits (they complete with an error); used by the loop's stop.
  void cancel();

 private:
  explicit TunnelTransport(boost::asio::ip::udp::socket socket);
  TunnelTransport(const boost::asio::any_io_executor& executor, std::shared_ptr<bonding::BondedTransport> transport);

  // The Bonded kind (tunnel_transport_bonded.cpp).
  boost::asio::awaitable<Status> bonded_send(std::span<const std::uint8_t> datagram);
  boost::asio::awaitable<Result<std::size_t>> bonded_recv(std::span<std::uint8_t> buffer);
  boost::asio::awaitable<Status> bonded_wait_readable();
  Result<std::size_t> bonded_try_recv_batch(std::span<DatagramSlot> buffers, std::span<DatagramSlot> datagrams);
  boost::asio::awaitable<std::size_t> bonded_send_batch(std::span<const DatagramSlot> slots,
                                                        const std::function<void(const AppError&)>& on_error);

  Kind kind_;
  boost::asio::ip::udp::socket socket_;       // receives, single sends
  boost::asio::ip::udp::socket send_socket_;  // the same socket, for send_batch's waits
  bool gso_ok_ = true;                        // the kernel takes UDP GSO messages
  struct BondedState;                         // Bonded only
  std::shared_ptr<BondedState> bonded_;
};

}  // namespace quorvel::tunnel
