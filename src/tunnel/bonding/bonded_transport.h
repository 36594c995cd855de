// BondedTransport: the network side of a bonded tunnel. `send` numbers each
// encrypted WireGuard datagram, lets the scheduler choose channels for it
// by the connection's mode and sends one framed copy on each; `recv` hands
// the packet loop the next in-order datagram from the bonded queue, through
// the reorder buffer, and passes each Pong to the link monitor in a task of
// its own.
//
//   auto transport = std::make_shared<BondedTransport>(BondedTransport::Parts{...});
//   auto sent = co_await transport->send(datagram);     // NotConnected when no channel is usable
//   auto n = co_await transport->recv(buffer);          // 0: nothing to hand over yet
//
// Lock order: send takes the table's read lock, then the scheduler's mutex
// (released before anything is sent); recv takes the ready queue alone,
// then the queue's receiving side and the reorder buffer until it returns.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "tunnel/bonding/channel_manager.h"
#include "tunnel/bonding/channel_table.h"
#include "tunnel/bonding/io_error.h"
#include "tunnel/bonding/link_monitor.h"
#include "tunnel/bonding/reorder_buffer.h"
#include "tunnel/bonding/scheduler.h"
#include "tunnel/bonding/status_records.h"
#include "util/async_mutex.h"

namespace quorvel::bonding {

struct Sent {};

class BondedTransport {
 public:
  struct Parts {
    BondingMode mode = BondingMode::Speed;
    SessionToken session_token{};
    std::shared_ptr<ChannelTable> channels;
    std::shared_ptr<LinkMonitor> link_monitor;
    SharedReorderBuffer reorder_buffer;
    std::shared_ptr<BondedQueue> queue;
  };
  // Datagrams up to this size are framed without a heap buffer.
  static constexpr std::size_t kFixedFrame = 1516;

  explicit BondedTransport(Parts parts);
  BondedTransport(const BondedTransport&) = delete;
  BondedTransport& operator=(const BondedTransport&) = delete;

  // NotConnected "No active bonding channels available" (the sequence number
  // is used up); InvalidInput "Datagram too large for a bonding frame" for
  // more than 65,535 bytes (refused before it is numbered, never cut down
  // to the 16-bit length). A copy a socket refuses is lost silently.
  boost::asio::awaitable<IoResult<Sent>> send(std::span<const std::uint8_t> datagram);

  // The length of the next in-order datagram copied into `buffer`, 0 when
  // there is none yet. InvalidData "Buffer too small for payload" (the
  // datagram is dropped); ConnectionAborted "Channel closed" when the queue
  // is closed and nothing is held.
  boost::asio::awaitable<IoResult<std::size_t>> recv(std::span<std::uint8_t> buffer);

  // The oldest datagram already released by the reorder buffer, without
  // waiting; nullopt when there is none (or the ready queue is busy).
  std::optional<IoResult<std::size_t>> try_recv_ready(std::span<std::uint8_t> buffer);

  BondingMode mode() const { return mode_.load(std::memory_order_relaxed); }
  void set_mode(BondingMode mode) { mode_.store(mode, std::memory_order_relaxed); }

  const std::shared_ptr<ChannelTable>& channels() const { return channels_; }
  const std::shared_ptr<LinkMonitor>& link_monitor() const { return link_monitor_; }
  const SharedReorderBuffer& reorder_buffer() const { return reorder_buffer_; }
  const SessionToken& session_token() const { return session_token_; }
  std::uint32_t next_seq() const { return next_seq_.load(); }

 private:
  IoResult<std::size_t> hand_over(std::vector<std::uint8_t> packet, std::span<std::uint8_t> buffer);
  void handle_control(const boost::asio::any_io_executor& executor, const ChannelDatagram& entry);
  // True while a channel's socket holds a datagram its receive task has not
  // taken yet.
  boost::asio::awaitable<bool> channel_data_waiting();

  std::shared_ptr<ChannelTable> channels_;
  std::shared_ptr<LinkMonitor> link_monitor_;
  SharedReorderBuffer reorder_buffer_;
  AsyncMutex<ChannelScheduler> scheduler_;
  SessionToken session_token_;
  AsyncMutex<std::shared_ptr<BondedQueue>> receiver_;
  AsyncMutex<std::deque<std::vector<std::uint8_t>>> ready_queue_;
  std::atomic<std::uint32_t> next_seq_{0};
  std::atomic<BondingMode> mode_;
};

}  // namespace quorvel::bonding
