// ChannelScheduler: picks the channels a datagram goes out on. Redundant
// sends on every usable channel; Speed picks one by weighted credit (a
// deficit round robin, so each channel carries bits roughly in proportion
// to its weight); Quality sends datagrams under 200 bytes on the channel
// with the lowest smoothed RTT and larger ones like Speed.
//
//   auto chosen = scheduler.select_channels(table->channels, datagram.size(), BondingMode::Speed);
//
// Usable channels are those in state Initializing or Active, in the table's
// order. A channel weighs max(bandwidth, 10000) * (1 - loss) / (srtt_us /
// 100000 + 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "tunnel/bonding/channel_table.h"
#include "tunnel/bonding/status_records.h"

namespace quorvel::bonding {

std::vector<const BondingChannel*> usable_channels(const std::map<std::uint16_t, BondingChannel>& channels);
float channel_weight(const BondingChannel& channel);

class ChannelScheduler {
 public:
  // May be empty (no usable channel).
  std::vector<const BondingChannel*> select_channels(const std::map<std::uint16_t, BondingChannel>& channels,
                                                     std::size_t length, BondingMode mode);
  // `usable` must not be empty.
  const BondingChannel* pick_weighted(const std::vector<const BondingChannel*>& usable, std::size_t length);

  const std::map<std::uint16_t, float>& credits() const { return credits_; }
  std::size_t cursor() const { return cursor_; }

 private:
  std::map<std::uint16_t, float> credits_;
  std::size_t cursor_ = 0;
};

}  // namespace quorvel::bonding
