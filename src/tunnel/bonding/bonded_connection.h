// The bonding side of a bonded connect: builds the channel table, the
// reorder buffer (10 ms), the link monitor, the bonded queue of 8192 and the
// BondedTransport, and starts channel creation and the link monitor. Both
// tasks end when the tunnel's stop watch turns true.
//
//   auto bonded = start_bonded_connection(executor, {.mode = BondingMode::Speed, .session_token = token,
//                                                    .aggregator = {relay_ip, 51830},
//                                                    .exclusions = {"Quorvel", assigned_ip}, .stop = stop});
//   manager.bonding_channels = bonded.table;
//   auto transport = TunnelTransport::bonded(executor, bonded.transport);
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <memory>

#include "tunnel/bonding/bonded_transport.h"
#include "tunnel/bonding/channel_table.h"
#include "util/clock.h"
#include "util/watch.h"

namespace quorvel::bonding {

struct BondedConnectionConfig {
  BondingMode mode = BondingMode::Speed;
  SessionToken session_token{};
  boost::asio::ip::udp::endpoint aggregator;
  ChannelExclusions exclusions;  // the tunnel's adapter and address
  std::shared_ptr<Watch<bool>> stop;
  std::shared_ptr<Clock> clock;  // null: the system clock
};

struct BondedConnection {
  std::shared_ptr<ChannelTable> table;
  std::shared_ptr<BondedTransport> transport;
  std::shared_ptr<BondedQueue> queue;  // the receive tasks' side of the bonded queue
};

// The pieces alone, no task started (what the tunnel manager's tests use).
BondedConnection make_bonded_connection(const BondedConnectionConfig& config);
// The pieces, with channel creation and the link monitor running.
BondedConnection start_bonded_connection(const boost::asio::any_io_executor& executor, BondedConnectionConfig config);

// Waits until the table has a channel that carries data, at most `limit`;
// whether one is there.
boost::asio::awaitable<bool> wait_for_usable_channel(const std::shared_ptr<ChannelTable>& table,
                                                     std::chrono::milliseconds limit);

}  // namespace quorvel::bonding
