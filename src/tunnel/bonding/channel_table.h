// ChannelTable: the channels of one bonded connection, one per usable local
// interface, each a UDP socket pinned to that interface and connected to
// the aggregator. The table lives behind an asynchronous read-write lock
// and is shared by channel creation, the bonded send, the link monitor and
// the bonding commands.
//
//   auto table = std::make_shared<ChannelTable>(aggregator);
//   {
//     auto channels = co_await table->read();          // a send, a status read
//     for (const auto& [id, channel] : channels->channels) use(channel);
//   }
//   auto w = co_await table->write();                   // creation, monitor, Pong
//
// Channels are never removed during a connection; ids start at 1 and rise by
// one per created channel (wrapping from 65535 to 0).
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tunnel_path_watch.h"
#include "tunnel/bonding/status_records.h"
#include "util/async_rw_lock.h"

namespace quorvel::bonding {

using UdpSocket = boost::asio::ip::udp::socket;
using Instant = std::chrono::steady_clock::time_point;

struct BondingChannel {
  // The initial values of a new channel; both instants are `now`.
  BondingChannel(std::string name, std::uint16_t id, InterfaceType type, std::shared_ptr<UdpSocket> socket,
                 Instant now);
  BondingChannel(const BondingChannel&) = delete;
  BondingChannel& operator=(const BondingChannel&) = delete;

  std::string name;
  Instant last_reply;
  Instant last_sample;
  std::shared_ptr<UdpSocket> socket;  // shared with the channel's receive task
  std::uint64_t bandwidth = 0;        // bits per second over the last sample
  std::uint32_t srtt_us = 100000;
  std::uint32_t rttvar_us = 0;
  float loss = 0.0f;
  float score = 1.0f;
  // Data frames since the last sample, headers included; sends add to it
  // under the table's read lock.
  mutable std::atomic<std::uint64_t> bytes_sent{0};
  std::uint32_t unanswered = 0;
  std::uint32_t consecutive_losses = 0;
  std::uint32_t consecutive_replies = 0;
  std::uint16_t id = 0;
  InterfaceType interface_type = InterfaceType::Unknown;
  ChannelState state = ChannelState::Initializing;
  // The last monitor cycle sent this channel no probe (a Failed channel in
  // an odd second), so the next cycle has no probe to count as lost.
  bool probe_skipped = false;
};

// What never becomes a channel although it passes the name filter: the
// tunnel's own adapter and the address the tunnel assigned to it. Bonding
// over the tunnel would loop the tunnel into itself.
struct ChannelExclusions {
  std::string adapter_name;
  std::optional<boost::asio::ip::address_v4> assigned_address;
};

struct ChannelMap {
  boost::asio::ip::udp::endpoint aggregator;
  std::map<std::uint16_t, BondingChannel> channels;
  std::uint16_t next_id = 1;
  ChannelExclusions exclusions;

  // The channel of interface `name`, if there is one.
  const BondingChannel* find_by_name(std::string_view name) const;
};

// The flows the channels' sockets send on, as the tunnel's path watch asks
// about them: each from its own address and port to the aggregator, and on
// Linux out of the interface it is bound to. A socket that cannot tell its
// own address is left out.
std::vector<platform::TunnelFlow> channel_flows(const ChannelMap& channels);

class ChannelTable : public AsyncRwLock<ChannelMap> {
 public:
  explicit ChannelTable(boost::asio::ip::udp::endpoint aggregator, ChannelExclusions exclusions = {})
      : AsyncRwLock<ChannelMap>(ChannelMap{aggregator, {}, 1, std::move(exclusions)}) {}
};

}  // namespace quorvel::bonding
