#include "tunnel/tunnel_transport.h"

#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <cstring>

namespace quorvel::tunnel {
namespace {

constexpr std::size_t kMaxBatch = 64;

AppError io_error(int err) { return AppError::network(std::strerror(err)); }

}  // namespace

TunnelTransport TunnelTransport::udp(boost::asio::ip::udp::socket socket) { return TunnelTransport(std::move(socket)); }

TunnelTransport::TunnelTransport(boost::asio::ip::udp::socket socket) : kind_(Kind::Udp), socket_(std::move(socket)) {
  socket_.non_blocking(true);
}
TunnelTransport::TunnelTransport(TunnelTransport&&) noexcept = default;
TunnelTransport& TunnelTransport::operator=(TunnelTransport&&) noexcept = default;
TunnelTransport::~TunnelTransport() = default;

boost::asio::awaitable<Status> TunnelTransport::send(std::span<const std::uint8_t> datagram) {
  for (;;) {
    const ssize_t n = ::send(socket_.native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT);
    if (n >= 0) co_return ok();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return io_error(errno);
    boost::system::error_code ec;
    co_await socket_.async_wait(boost::asio::socket_base::wait_write,
                                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return AppError::network(ec.message());
  }
}

boost::asio::awaitable<Result<std::size_t>> TunnelTransport::recv(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) co_return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return io_error(errno);
    boost::system::error_code ec;
    co_await socket_.async_wait(boost::asio::socket_base::wait_read,
                                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return AppError::network(ec.message());
  }
}

boost::asio::awaitable<Status> TunnelTransport::wait_readable() {
  boost::system::error_code ec;
  co_await socket_.async_wait(boost::asio::socket_base::wait_read,
                              boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return AppError::network(ec.message());
  co_return ok();
}

Result<std::size_t> TunnelTransport::try_recv_batch(std::span<DatagramSlot> slots) {
  const std::size_t count = std::min(slots.size(), kMaxBatch);
  std::array<mmsghdr, kMaxBatch> headers{};
  std::array<iovec, kMaxBatch> vectors{};
  for (std::size_t i = 0; i < count; ++i) {
    vectors[i] = {slots[i].data, slots[i].capacity};
    headers[i].msg_hdr.msg_iov = &vectors[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    const int n = ::recvmmsg(socket_.native_handle(), headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT,
                             nullptr);
    if (n >= 0) {
      for (int i = 0; i < n; ++i) slots[i].size = headers[i].msg_len;
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return io_error(errno);
  }
}

boost::asio::awaitable<std::size_t> TunnelTransport::send_batch(
    std::span<const DatagramSlot> slots, const std::function<void(const AppError&)>& on_error) {
  std::size_t sent = 0;
  std::size_t next = 0;
  while (next < slots.size()) {
    const std::size_t count = std::min(slots.size() - next, kMaxBatch);
    std::array<mmsghdr, kMaxBatch> headers{};
    std::array<iovec, kMaxBatch> vectors{};
    for (std::size_t i = 0; i < count; ++i) {
      vectors[i] = {slots[next + i].data, slots[next + i].size};
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::sendmmsg(socket_.native_handle(), headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      next += static_cast<std::size_t>(n);
      continue;
    }
    const int err = n < 0 ? errno : EAGAIN;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      boost::system::error_code ec;
      co_await socket_.async_wait(boost::asio::socket_base::wait_write,
                                  boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (!ec) continue;
      // Cancelled: the rest of the batch is not sent.
      for (; next < slots.size(); ++next) on_error(AppError::network(ec.message()));
      break;
    }
    // The datagram at `next` failed; report it and go on with the rest.
    on_error(io_error(err));
    ++next;
  }
  co_return sent;
}

void TunnelTransport::cancel() {
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

}  // namespace quorvel::tunnel
