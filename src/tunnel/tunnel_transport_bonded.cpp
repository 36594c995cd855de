// TunnelTransport's Bonded kind: the packet loop's calls mapped onto a
// bonding::BondedTransport. A receive that the bonded side answers with 0
// (a Pong, or a packet still held for order) is not a datagram: the wait
// goes on until one is handed over, and that one is kept for the batch
// receive that follows.
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstring>
#include <vector>

#include "tunnel/bonding/bonded_connection.h"
#include "tunnel/bonding/bonded_transport.h"
#include "tunnel/tunnel_transport.h"

namespace quorvel::tunnel {

namespace asio = boost::asio;
using bonding::IoErrorKind;

namespace {
// How long the first send waits for a channel to come up.
constexpr std::chrono::milliseconds kFirstChannelWait{3000};

AppError to_app_error(const bonding::IoError& error) { return AppError::network(error.message); }
}  // namespace

struct TunnelTransport::BondedState {
  std::shared_ptr<bonding::BondedTransport> transport;
  std::vector<std::uint8_t> staged = std::vector<std::uint8_t>(65536);
  std::size_t staged_size = 0;
  bool first_send = true;
};

TunnelTransport TunnelTransport::bonded(const asio::any_io_executor& executor,
                                        std::shared_ptr<bonding::BondedTransport> transport) {
  return TunnelTransport(executor, std::move(transport));
}

TunnelTransport::TunnelTransport(const asio::any_io_executor& executor,
                                 std::shared_ptr<bonding::BondedTransport> transport)
    : kind_(Kind::Bonded), socket_(executor), send_socket_(executor), gso_ok_(false),
      bonded_(std::make_shared<BondedState>()) {
  bonded_->transport = std::move(transport);
}

asio::awaitable<Status> TunnelTransport::bonded_send(std::span<const std::uint8_t> datagram) {
  auto sent = co_await bonded_->transport->send(datagram);
  if (!sent && sent.error().kind == IoErrorKind::NotConnected && bonded_->first_send) {
    // Channels come up on their own task just after connect; the first
    // handshake waits for one rather than being lost.
    bonded_->first_send = false;
    if (co_await bonding::wait_for_usable_channel(bonded_->transport->channels(), kFirstChannelWait)) {
      sent = co_await bonded_->transport->send(datagram);
    }
  }
  bonded_->first_send = false;
  if (!sent) co_return to_app_error(sent.error());
  co_return ok();
}

asio::awaitable<Result<std::size_t>> TunnelTransport::bonded_recv(std::span<std::uint8_t> buffer) {
  if (auto waited = co_await bonded_wait_readable(); !waited) co_return waited.error();
  const std::size_t n = bonded_->staged_size;
  bonded_->staged_size = 0;
  if (buffer.size() < n) co_return AppError::network("Buffer too small for payload");
  std::memcpy(buffer.data(), bonded_->staged.data(), n);
  co_return n;
}

asio::awaitable<Status> TunnelTransport::bonded_wait_readable() {
  while (bonded_->staged_size == 0) {
    auto n = co_await bonded_->transport->recv(bonded_->staged);
    if (!n) co_return to_app_error(n.error());
    bonded_->staged_size = *n;
  }
  co_return ok();
}

Result<std::size_t> TunnelTransport::bonded_try_recv_batch(std::span<DatagramSlot> buffers,
                                                           std::span<DatagramSlot> datagrams) {
  const std::size_t count = std::min(buffers.size(), datagrams.size());
  std::size_t listed = 0;
  if (count > 0 && bonded_->staged_size > 0) {
    const std::size_t n = bonded_->staged_size;
    bonded_->staged_size = 0;
    if (buffers[0].capacity < n) return AppError::network("Buffer too small for payload");
    std::memcpy(buffers[0].data, bonded_->staged.data(), n);
    buffers[0].size = n;
    datagrams[0] = {buffers[0].data, n, n};
    listed = 1;
  }
  // Whatever the reorder buffer released together with it.
  while (listed < count) {
    auto next = bonded_->transport->try_recv_ready(std::span<std::uint8_t>(buffers[listed].data, buffers[listed].capacity));
    if (!next) break;
    if (!*next) {
      if (listed == 0) return to_app_error(next->error());
      continue;
    }
    buffers[listed].size = **next;
    datagrams[listed] = {buffers[listed].data, **next, **next};
    ++listed;
  }
  return listed;
}

asio::awaitable<std::size_t> TunnelTransport::bonded_send_batch(std::span<const DatagramSlot> slots,
                                                                const std::function<void(const AppError&)>& on_error) {
  std::size_t sent = 0;
  for (const DatagramSlot& slot : slots) {
    if (auto done = co_await bonded_send(std::span<const std::uint8_t>(slot.data, slot.size)); done) {
      ++sent;
    } else {
      on_error(done.error());
    }
  }
  co_return sent;
}

}  // namespace quorvel::tunnel
