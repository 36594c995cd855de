/*
 * Chooses the channels for one datagram. usable_channels filters the table down to its
 * Initializing and Active entries, and select_channels then returns all of them, the one with the
 * lowest RTT, or the one pick_weighted picks, according to the mode. Credits and the cursor
 * persist between calls, so each scheduler carries its own rotation.
 */
#include "tunnel/bonding/scheduler.h"

#include <algorithm>

namespace quorvel::bonding {

std::vector<const BondingChannel*> usable_channels(const std::map<std::uint16_t, BondingChannel>& channels) {
  std::vector<const BondingChannel*> out;
  for (const auto& [id, channel] : channels) {
    if (carries_data(channel.state)) out.push_back(&channel);
  }
  return out;
}

float channel_weight(const BondingChannel& c) {
  // The floor keeps a channel with no measured bandwidth from weighing 0. For example, bandwidth
  // 0, loss 0 and srtt_us 100000 give 10000 / 2 = 5000.
  const float bandwidth = static_cast<float>(std::max<std::uint64_t>(c.bandwidth, 10000));
  return bandwidth * (1.0f - c.loss) / (static_cast<float>(c.srtt_us) / 100000.0f + 1.0f);
}

std::vector<const BondingChannel*> ChannelScheduler::select_channels(
    const std::map<std::uint16_t, BondingChannel>& channels, std::size_t length, BondingMode mode) {
  auto usable = usable_channels(channels);
  if (usable.empty()) return {};
  switch (mode) {
    case BondingMode::Redundant:
      return usable;
    case BondingMode::Quality:
      if (length < 200) {
        const BondingChannel* best = usable.front();
        for (const BondingChannel* c : usable) {
          if (c->srtt_us < best->srtt_us) best = c;
        }
        return {best};
      }
      [[fallthrough]];
    case BondingMode::Speed:
      break;
  }
  return {pick_weighted(usable, length)};
}

const BondingChannel* ChannelScheduler::pick_weighted(const std::vector<const BondingChannel*>& usable,
                                                      std::size_t length) {
  const std::size_t n = usable.size();
  std::vector<float> weights;
  weights.reserve(n);
  for (const BondingChannel* c : usable) {
    weights.push_back(channel_weight(*c));
    // New channels start at 0 and existing credits are kept.
    credits_.try_emplace(c->id, 0.0f);
  }
  const float cost = static_cast<float>(length) * 8.0f;
  // Runs at most two rounds. With two channels of weight 5000 and a cost of 8000, B reaches 5000,
  // then A reaches 5000, then B reaches 10000; B is picked and keeps 2000.
  for (std::size_t step = 0; step < 2 * n; ++step) {
    cursor_ = (cursor_ + 1) % n;
    float& credit = credits_[usable[cursor_]->id];
    credit += weights[cursor_];
    if (credit >= cost) {
      credit -= cost;
      return usable[cursor_];
    }
  }
  // When no channel earns the cost within two rounds, the next one in turn is taken without
  // charging its credit.
  cursor_ = (cursor_ + 1) % n;
  return usable[cursor_];
}

}  // namespace quorvel::bonding
