/*
 * Carries the tunnel's datagrams over one UDP socket, or hands every call to the bonded_ methods
 * when the transport is of the bonded kind. Single send, recv and wait_readable try the
 * non-blocking socket first, retry on interruption, and on would-block wait for readiness and try
 * again. On Linux the batch calls use recvmmsg with GRO, splitting coalesced runs back into
 * datagrams, and sendmmsg with UDP GSO, falling back to one datagram per message when the kernel
 * refuses segmentation. Elsewhere the batches loop over single receives and sends. cancel ends
 * waits on both the socket and its duplicate.
 */
#include "tunnel/tunnel_transport.h"

#if defined(__linux__)
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <cstring>

namespace quorvel::tunnel {
namespace {

// Caps messages per recvmmsg or sendmmsg call and also the iovecs of one send round, since the
// stack arrays below share this size.
constexpr std::size_t kMaxBatch = 64;
// Limits of one UDP GSO message: segments, and bytes (an IP packet's worth).
constexpr std::size_t kMaxGsoSegments = 64;
constexpr std::size_t kMaxGsoBytes = 65000;

#if defined(__linux__)
// Turns an errno value into a network AppError carrying the system's text for it.
AppError io_error(int err) { return AppError::network(std::strerror(err)); }
#endif

}  // namespace

TunnelTransport TunnelTransport::udp(boost::asio::ip::udp::socket socket) { return TunnelTransport(std::move(socket)); }

// Errors from switching to non-blocking and from setsockopt are ignored: without GRO the receive
// simply finds no segment size and lists each datagram whole.
TunnelTransport::TunnelTransport(boost::asio::ip::udp::socket socket)
    : kind_(Kind::Udp), socket_(std::move(socket)), send_socket_(socket_.get_executor()) {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
#if defined(__linux__)
  if (socket_.is_open()) {
    // Let the kernel hand over runs of datagrams coalesced (GRO); the
    // receive splits them again by their segment size.
    const int on = 1;
    ::setsockopt(socket_.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);
    // A second descriptor for the same socket, so that send_batch's write waits go through their
    // own socket object, apart from the read waits on socket_. If dup or assign fails,
    // send_socket_ stays closed and send_batch waits on socket_ instead.
    const int copy = ::dup(socket_.native_handle());
    if (copy >= 0) {
      send_socket_.assign(boost::asio::ip::udp::v4(), copy, ec);
      if (ec) ::close(copy);
    }
  }
#else
  gso_ok_ = false;
#endif
}
TunnelTransport::TunnelTransport(TunnelTransport&&) noexcept = default;
TunnelTransport& TunnelTransport::operator=(TunnelTransport&&) noexcept = default;
TunnelTransport::~TunnelTransport() = default;

// Returns ok once the kernel accepts the datagram; any error other than interruption or
// would-block, or a failed or cancelled wait, ends the loop with a network error.
boost::asio::awaitable<Status> TunnelTransport::send(std::span<const std::uint8_t> datagram) {
  if (kind_ == Kind::Bonded) co_return co_await bonded_send(datagram);
  for (;;) {
    boost::system::error_code ec;
    socket_.send(boost::asio::buffer(datagram.data(), datagram.size()), 0, ec);
    if (!ec) co_return ok();
    if (ec == boost::asio::error::interrupted) continue;
    if (ec != boost::asio::error::would_block) co_return AppError::network(ec.message());
    co_await socket_.async_wait(boost::asio::socket_base::wait_write,
                                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return AppError::network(ec.message());
  }
}

// Returns the byte count of one datagram, looping on would-block exactly as send does but waiting
// for readability.
boost::asio::awaitable<Result<std::size_t>> TunnelTransport::recv(std::span<std::uint8_t> buffer) {
  if (kind_ == Kind::Bonded) co_return co_await bonded_recv(buffer);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = socket_.receive(boost::asio::buffer(buffer.data(), buffer.size()), 0, ec);
    if (!ec) co_return n;
    if (ec == boost::asio::error::interrupted) continue;
    if (ec != boost::asio::error::would_block) co_return AppError::network(ec.message());
    co_await socket_.async_wait(boost::asio::socket_base::wait_read,
                                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return AppError::network(ec.message());
  }
}

// Only waits and reads nothing; a cancel ends the wait with an error.
boost::asio::awaitable<Status> TunnelTransport::wait_readable() {
  if (kind_ == Kind::Bonded) co_return co_await bonded_wait_readable();
  boost::system::error_code ec;
  co_await socket_.async_wait(boost::asio::socket_base::wait_read,
                              boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return AppError::network(ec.message());
  co_return ok();
}

#if defined(__linux__)
Result<std::size_t> TunnelTransport::try_recv_batch(std::span<DatagramSlot> buffers,
                                                    std::span<DatagramSlot> datagrams) {
  if (kind_ == Kind::Bonded) return bonded_try_recv_batch(buffers, datagrams);
  // Each buffer is given kMaxSegments output slots, so datagrams.size() / kMaxSegments bounds how
  // many buffers may be filled.
  const std::size_t count = std::min({buffers.size(), kMaxBatch, datagrams.size() / kMaxSegments});
  std::array<mmsghdr, kMaxBatch> headers{};
  std::array<iovec, kMaxBatch> vectors{};
  // Room for one int control message, the GRO segment size.
  std::array<std::array<char, CMSG_SPACE(sizeof(int))>, kMaxBatch> controls{};
  for (std::size_t i = 0; i < count; ++i) {
    vectors[i] = {buffers[i].data, buffers[i].capacity};
    headers[i].msg_hdr.msg_iov = &vectors[i];
    headers[i].msg_hdr.msg_iovlen = 1;
    headers[i].msg_hdr.msg_control = controls[i].data();
    headers[i].msg_hdr.msg_controllen = controls[i].size();
  }
  for (;;) {
    const int n = ::recvmmsg(socket_.native_handle(), headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT,
                             nullptr);
    // Returns the number of datagram slots listed, which can exceed n when runs were split;
    // buffers[i].size keeps the raw coalesced length.
    if (n >= 0) {
      std::size_t listed = 0;
      for (int i = 0; i < n; ++i) {
        const std::size_t size = headers[i].msg_len;
        buffers[i].size = size;
        // Coalesced datagrams come with their segment size; all but the
        // last are exactly that long.
        std::size_t segment = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&headers[i].msg_hdr); c != nullptr; c = CMSG_NXTHDR(&headers[i].msg_hdr, c)) {
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int value = 0;
            std::memcpy(&value, CMSG_DATA(c), sizeof value);
            if (value > 0) segment = static_cast<std::size_t>(value);
          }
        }
        // No segment size, or one not shorter than the data, means a single datagram. Example:
        // size 3000 with segment 1200 gives parts of 1200, 1200 and 600 at offsets 0, 1200 and
        // 2400.
        if (segment == 0 || segment >= size) {
          datagrams[listed++] = {buffers[i].data, size, size};
          continue;
        }
        for (std::size_t offset = 0; offset < size && listed < datagrams.size(); offset += segment) {
          const std::size_t part = std::min(segment, size - offset);
          datagrams[listed++] = {buffers[i].data + offset, part, part};
        }
      }
      return listed;
    }
    if (errno == EINTR) continue;
    // Nothing queued is not an error: zero datagrams are returned.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return io_error(errno);
  }
}

// Returns how many datagrams the kernel accepted; each one that fails is reported to on_error
// once.
boost::asio::awaitable<std::size_t> TunnelTransport::send_batch(
    std::span<const DatagramSlot> slots, const std::function<void(const AppError&)>& on_error) {
  if (kind_ == Kind::Bonded) co_return co_await bonded_send_batch(slots, on_error);
  // Runs of equal-sized datagrams (the last of a run may be shorter) go out
  // as one UDP GSO message each: one pass through the stack per run, cut
  // into datagrams further down. Where the kernel refuses GSO, every
  // datagram is a message of its own.
  struct Message {
    std::size_t first = 0;
    std::size_t count = 0;
    // The first datagram's size, narrowed to the 16 bits that UDP_SEGMENT takes.
    std::uint16_t segment = 0;
  };
  std::array<Message, kMaxBatch> messages{};
  std::array<mmsghdr, kMaxBatch> headers{};
  std::array<iovec, kMaxBatch> vectors{};
  std::array<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>, kMaxBatch> controls{};

  std::size_t sent = 0;
  std::size_t next = 0;
  while (next < slots.size()) {
    // Build up to kMaxBatch messages from slots[next...].
    std::size_t message_count = 0;
    std::size_t cursor = next;
    std::size_t vector_count = 0;
    // vector_count is checked too, because every datagram of every message in a round takes one
    // entry of the shared vectors array.
    while (cursor < slots.size() && message_count < kMaxBatch && vector_count < kMaxBatch) {
      Message m{cursor, 1, static_cast<std::uint16_t>(slots[cursor].size)};
      std::size_t total = slots[cursor].size;
      if (gso_ok_) {
        // Example: sizes 1400, 1400, 1400, 600, 1400 build one message of four at segment 1400,
        // since the 600 is taken and then ends the run; the fifth starts the next message. A 1500
        // after a 1400 is not taken and starts a new message.
        while (cursor + m.count < slots.size() && vector_count + m.count < kMaxBatch && m.count < kMaxGsoSegments) {
          const std::size_t size = slots[cursor + m.count].size;
          // Equal sizes continue a run; a shorter one ends it.
          if (size > m.segment || total + size > kMaxGsoBytes) break;
          total += size;
          ++m.count;
          if (size < m.segment) break;
        }
      }
      mmsghdr& h = headers[message_count];
      // Headers are reused across rounds; resetting clears any control pointer left from an
      // earlier GSO message, so single-datagram messages carry none.
      h = mmsghdr{};
      for (std::size_t i = 0; i < m.count; ++i) {
        vectors[vector_count + i] = {slots[cursor + i].data, slots[cursor + i].size};
      }
      h.msg_hdr.msg_iov = &vectors[vector_count];
      h.msg_hdr.msg_iovlen = m.count;
      if (m.count > 1) {
        auto& control = controls[message_count];
        h.msg_hdr.msg_control = control.data();
        h.msg_hdr.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&h.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        std::memcpy(CMSG_DATA(c), &m.segment, sizeof m.segment);
      }
      messages[message_count++] = m;
      vector_count += m.count;
      cursor += m.count;
    }

    std::size_t done = 0;  // messages of this round handled
    while (done < message_count) {
      // sendmmsg reports how many messages went out; after a partial send the next call starts at
      // the first unsent one.
      const int n = ::sendmmsg(socket_.native_handle(), headers.data() + done,
                               static_cast<unsigned>(message_count - done), MSG_DONTWAIT);
      if (n > 0) {
        for (int i = 0; i < n; ++i) sent += messages[done + i].count;
        done += static_cast<std::size_t>(n);
        continue;
      }
      // A return of 0 is handled like EAGAIN.
      const int err = n < 0 ? errno : EAGAIN;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        boost::system::error_code ec;
        auto& waiter = send_socket_.is_open() ? send_socket_ : socket_;
        co_await waiter.async_wait(boost::asio::socket_base::wait_write,
                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (!ec) continue;
        // Cancelled: the rest of the batch is not sent.
        for (std::size_t i = messages[done].first; i < slots.size(); ++i) on_error(AppError::network(ec.message()));
        co_return sent;
      }
      // Only a multi-datagram message can mark GSO as refused; gso_ok_ then stays false for this
      // transport. The break leaves done short of message_count, so the next round rebuilds from
      // the first unsent slot with one datagram per message.
      if (messages[done].count > 1 && (err == EINVAL || err == EIO || err == ENOPROTOOPT)) {
        // No GSO here: send the rest datagram by datagram.
        gso_ok_ = false;
        break;
      }
      // This message failed; report its datagrams and go on with the rest.
      for (std::size_t i = 0; i < messages[done].count; ++i) on_error(io_error(err));
      ++done;
    }
    // Resumes after a GSO fallback at the first unsent slot, otherwise after the last slot built
    // this round.
    next = done < message_count ? messages[done].first : cursor;
  }
  co_return sent;
}

#else
// Reads one datagram per buffer until the socket has no more. An error on the first read is
// returned, while an error after some datagrams ends the batch with those kept. Nothing is split
// here.
Result<std::size_t> TunnelTransport::try_recv_batch(std::span<DatagramSlot> buffers,
                                                    std::span<DatagramSlot> datagrams) {
  if (kind_ == Kind::Bonded) return bonded_try_recv_batch(buffers, datagrams);
  const std::size_t count = std::min(buffers.size(), datagrams.size());
  std::size_t listed = 0;
  while (listed < count) {
    boost::system::error_code ec;
    const std::size_t n = socket_.receive(boost::asio::buffer(buffers[listed].data, buffers[listed].capacity), 0, ec);
    if (ec == boost::asio::error::interrupted) continue;
    if (ec == boost::asio::error::would_block) break;
    if (ec) {
      if (listed == 0) return AppError::network(ec.message());
      break;
    }
    buffers[listed].size = n;
    datagrams[listed] = {buffers[listed].data, n, n};
    ++listed;
  }
  return listed;
}

// Goes through send for each slot, so a full socket suspends the batch until it is writable.
boost::asio::awaitable<std::size_t> TunnelTransport::send_batch(
    std::span<const DatagramSlot> slots, const std::function<void(const AppError&)>& on_error) {
  if (kind_ == Kind::Bonded) co_return co_await bonded_send_batch(slots, on_error);
  std::size_t sent = 0;
  for (const DatagramSlot& slot : slots) {
    if (auto done = co_await send(std::span<const std::uint8_t>(slot.data, slot.size)); done) {
      ++sent;
    } else {
      on_error(done.error());
    }
  }
  co_return sent;
}

#endif

// Errors from cancel are ignored; pending waits on either socket end with an error, which send,
// recv and send_batch pass on as failures.
void TunnelTransport::cancel() {
  boost::system::error_code ignored;
  socket_.cancel(ignored);
  if (send_socket_.is_open()) send_socket_.cancel(ignored);
}

}  // namespace quorvel::tunnel
