/*
 * Sends and receives tunnel datagrams over several bonding channels at once. send numbers each
 * datagram, lets the scheduler choose channels for the current mode and writes one framed copy to
 * each. recv takes frames from the shared bonded queue, passes pongs to the link monitor, runs
 * data through the reorder buffer and returns the next packet it releases. Any further released
 * packets wait in a ready queue, which the next recv or try_recv_ready drains first. recv holds
 * the receiver and reorder locks for its whole run, so only one recv progresses at a time.
 */
#include "tunnel/bonding/bonded_transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstring>

#include "tunnel/bonding/send_frame.h"
#include "tunnel/bonding/wire_format.h"

namespace quorvel::bonding {

namespace asio = boost::asio;
using namespace std::chrono_literals;

BondedTransport::BondedTransport(Parts parts)
    : channels_(std::move(parts.channels)), link_monitor_(std::move(parts.link_monitor)),
      reorder_buffer_(std::move(parts.reorder_buffer)), session_token_(parts.session_token),
      receiver_(std::move(parts.queue)), mode_(parts.mode) {}

asio::awaitable<IoResult<Sent>> BondedTransport::send(std::span<const std::uint8_t> datagram) {
  if (datagram.size() > kMaxPayload) {
    co_return IoError{IoErrorKind::InvalidInput, "Datagram too large for a bonding frame"};
  }
  // fetch_add gives each concurrent send its own sequence number, in the order the sends reach
  // this line.
  const std::uint32_t seq = next_seq_.fetch_add(1);
  auto table = co_await channels_->read();
  BondingMode mode;
  std::vector<const BondingChannel*> chosen;
  {
    // The mode is read under the scheduler lock, so the mode and the channel choice belong to one
    // decision.
    auto scheduler = co_await scheduler_.lock();
    mode = this->mode();
    chosen = scheduler->select_channels(table->channels, datagram.size(), mode);
  }
  // An empty choice means the scheduler found no channel for this datagram; nothing has been sent.
  if (chosen.empty()) co_return IoError{IoErrorKind::NotConnected, "No active bonding channels available"};

  const std::size_t frame_size = kHeaderSize + datagram.size();
  std::array<std::uint8_t, kFixedFrame> fixed{};
  std::vector<std::uint8_t> heap;
  std::span<std::uint8_t> frame;
  // Frames up to kFixedFrame stay on the stack; larger ones use a heap buffer. The payload is
  // copied once, and only the header is rewritten for each channel.
  if (frame_size <= kFixedFrame) {
    frame = std::span<std::uint8_t>(fixed.data(), frame_size);
  } else {
    heap.assign(frame_size, 0);
    frame = heap;
  }
  if (!datagram.empty()) std::memcpy(frame.data() + kHeaderSize, datagram.data(), datagram.size());
  PacketHeader header;
  header.seq = seq;
  header.payload_len = static_cast<std::uint16_t>(datagram.size());
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const BondingChannel& channel = *chosen[i];
    header.channel_id = channel.id;
    // In Redundant mode every copy after the first is flagged as a duplicate; in the other modes
    // each chosen channel gets an unflagged frame.
    header.flags = (mode == BondingMode::Redundant && i > 0) ? kFlagDuplicate : 0;
    if (auto error = encode_header(header, frame)) co_return *error;
    // A channel without a socket is skipped but its byte count still grows. A failed send is
    // ignored, so one failing channel does not fail the datagram.
    if (channel.socket) (void)co_await send_frame(*channel.socket, frame);
    channel.bytes_sent.fetch_add(frame_size, std::memory_order_relaxed);
  }
  co_return Sent{};
}

IoResult<std::size_t> BondedTransport::hand_over(std::vector<std::uint8_t> packet, std::span<std::uint8_t> buffer) {
  // Packets are never truncated: a buffer that is too short fails this receive, and that packet is
  // not kept.
  if (buffer.size() < packet.size()) return IoError{IoErrorKind::InvalidData, "Buffer too small for payload"};
  if (!packet.empty()) std::memcpy(buffer.data(), packet.data(), packet.size());
  return packet.size();
}

std::optional<IoResult<std::size_t>> BondedTransport::try_recv_ready(std::span<std::uint8_t> buffer) {
  // try_lock keeps this from waiting: a ready queue locked elsewhere counts as empty.
  auto ready = ready_queue_.try_lock();
  if (!ready || (*ready)->empty()) return std::nullopt;
  auto packet = std::move((*ready)->front());
  (*ready)->pop_front();
  // Released before the copy, so other receivers do not wait on it.
  ready->unlock();
  return hand_over(std::move(packet), buffer);
}

void BondedTransport::handle_control(const asio::any_io_executor& executor, const ChannelDatagram& entry) {
  auto message = decode_control_message(entry.payload);
  if (!message) return;
  const auto* pong = std::get_if<Pong>(&*message);
  // Only pongs are acted on. Other control messages, and messages that fail to decode, are
  // dropped.
  if (pong == nullptr || !link_monitor_) return;
  // In a task of its own, so the receive never waits for the monitor.
  asio::co_spawn(executor,
                 [monitor = link_monitor_, id = entry.header.channel_id,
                  stamp = pong->client_timestamp_us]() -> asio::awaitable<void> {
                   co_await monitor->handle_pong(id, stamp);
                 },
                 asio::detached);
}

asio::awaitable<bool> BondedTransport::channel_data_waiting() {
  auto table = co_await channels_->read();
  for (const auto& [id, channel] : table->channels) {
    if (!channel.socket) continue;
    boost::system::error_code ec;
    // available reports the bytes already waiting in the socket; an error counts as none.
    const std::size_t bytes = channel.socket->available(ec);
    if (!ec && bytes > 0) co_return true;
  }
  co_return false;
}

asio::awaitable<IoResult<std::size_t>> BondedTransport::recv(std::span<std::uint8_t> buffer) {
  {
    // Packets released by an earlier recv go out first, in order, before any new frame is taken.
    auto ready = co_await ready_queue_.lock();
    if (!ready->empty()) {
      auto packet = std::move(ready->front());
      ready->pop_front();
      ready.unlock();
      co_return hand_over(std::move(packet), buffer);
    }
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto receiver = co_await receiver_.lock();
  // Both locks are held until recv returns, so frames popped here enter the reorder buffer in the
  // order they were popped.
  auto reorder = co_await reorder_buffer_->lock();
  BondedQueue& queue = **receiver;

  std::optional<ChannelDatagram> entry;
  // While a gap is pending, the wait is capped at 2 ms so the gap timeout can be checked.
  // Otherwise it waits until a frame arrives or the queue closes.
  if (reorder->has_pending()) {
    entry = co_await queue.pop_for(2ms);
  } else {
    entry = co_await queue.pop();
    // An empty pop without a pending gap means the queue has closed.
    if (!entry) co_return IoError{IoErrorKind::ConnectionAborted, "Channel closed"};
  }
  std::vector<std::vector<std::uint8_t>> released;
  auto take = [&](ChannelDatagram& e) {
    if (e.header.flags & kFlagControl) {
      handle_control(executor, e);
      return;
    }
    for (auto& p : reorder->insert(e.header.seq, std::move(e.payload))) released.push_back(std::move(p));
  };
  if (entry) {
    // A lone control frame ends this receive with 0 bytes, so the caller sees no packet and calls
    // again.
    if (entry->header.flags & kFlagControl) {
      handle_control(executor, *entry);
      co_return std::size_t{0};
    }
    // Takes everything already queued, so the reorder buffer can release as much as possible in
    // one pass.
    take(*entry);
    while (auto more = queue.try_pop()) take(*more);
  }
  // A gap is given up for a packet the network holds back, never for one
  // that has arrived: after a stall of this process (a busy machine) the
  // wait's timer can run before the receive tasks have taken what already
  // sits in the channels' sockets, the missing packet among it. That goes
  // first, for at most one more timeout.
  if (reorder->gap_expired()) {
    // The catch-up is capped at one more reorder timeout. With timeout_ms = 10, for example, it
    // drains for about 10 ms at most, in waits of 1 ms.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(reorder->timeout_ms);
    while (std::chrono::steady_clock::now() < limit) {
      const bool waiting = co_await channel_data_waiting();
      // Stops as soon as no channel socket holds unread bytes, because nothing that has arrived is
      // left to take.
      if (!waiting) break;
      if (auto more = co_await queue.pop_for(1ms)) take(*more);
      while (auto more = queue.try_pop()) take(*more);
    }
  }
  // Whatever flush_expired releases joins the packets that insert released, after them.
  for (auto& p : reorder->flush_expired()) released.push_back(std::move(p));
  // 0 bytes means nothing is ready yet, not an error.
  if (released.empty()) co_return std::size_t{0};
  if (released.size() > 1) {
    auto ready = co_await ready_queue_.lock();
    // Only the first packet is returned now; the rest wait in the ready queue in release order.
    for (std::size_t i = 1; i < released.size(); ++i) ready->push_back(std::move(released[i]));
  }
  co_return hand_over(std::move(released.front()), buffer);
}

}  // namespace quorvel::bonding
