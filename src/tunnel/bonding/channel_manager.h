// Channel creation and the per-channel receive tasks of a bonded
// connection. `create_bonding_channels` scans the usable local interfaces at
// once and every 2 s; each interface gets one channel, a UDP socket bound to
// its IPv4 address (on Linux also to the device, since an address bind does
// not pin the outgoing interface there) and connected to the aggregator,
// announced once. Each channel's `channel_receive_task` forwards the
// aggregator's datagrams into the bonded queue.
//
//   auto queue = std::make_shared<BondedQueue>(kBondedQueueCapacity);
//   co_spawn(executor, create_bonding_channels({.table = table, .session_token = token,
//                                              .queue = queue, .stop = stop}), detached);
//   stop->set(true);   // ends the scans and every receive task
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/local_interfaces.h"
#include "tunnel/bonding/channel_table.h"
#include "tunnel/bonding/wire_format.h"
#include "util/bounded_queue.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/watch.h"

namespace quorvel::bonding {

// One datagram from the aggregator: its decoded header and a copy of its
// payload_len payload bytes.
struct ChannelDatagram {
  PacketHeader header;
  std::vector<std::uint8_t> payload;
};

inline constexpr std::size_t kBondedQueueCapacity = 8192;
using BondedQueue = BoundedQueue<ChannelDatagram>;

struct ChannelCreation {
  std::shared_ptr<ChannelTable> table;
  SessionToken session_token{};
  std::shared_ptr<BondedQueue> queue;
  std::shared_ptr<Watch<bool>> stop;
  // Null: the system clock (channel instants, the 2 s pause).
  std::shared_ptr<Clock> clock;
  // Null: list_usable_interfaces with the table's exclusions. Tests list their own.
  std::function<std::vector<platform::LocalInterface>()> list_interfaces;
};

// An IPv4 UDP socket, non-blocking, ours alone (platform/socket_ours_alone.h:
// no account binds its address and port beside it), pinned to `address`
// (and on Linux to the device `interface`), connected to `aggregator`.
Result<std::shared_ptr<UdpSocket>> open_channel_socket(const boost::asio::any_io_executor& executor,
                                                       const std::string& interface,
                                                       boost::asio::ip::address_v4 address,
                                                       const boost::asio::ip::udp::endpoint& aggregator);

// One scan: a channel for each usable interface that has none yet.
boost::asio::awaitable<void> scan_interfaces(const ChannelCreation& creation);

// Scans at once and after every 2 s pause until the stop watch reads true.
boost::asio::awaitable<void> create_bonding_channels(ChannelCreation creation);

// Until stop: datagrams of at least 16 bytes with a valid header and their
// whole payload go into the queue (waiting while it is full). A receive
// error (an ICMP port unreachable, say) is logged at debug and the task goes
// on; it ends on stop, when the socket is closed, or when the queue is.
boost::asio::awaitable<void> channel_receive_task(std::shared_ptr<UdpSocket> socket, std::shared_ptr<BondedQueue> queue,
                                                  std::shared_ptr<Watch<bool>> stop);

}  // namespace quorvel::bonding
