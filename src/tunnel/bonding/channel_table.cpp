/*
 * Builds channel entries, finds a channel by interface name, and lists the flows the channel
 * sockets send on for the tunnel's path watch.
 */
#include "tunnel/bonding/channel_table.h"

namespace quorvel::bonding {

BondingChannel::BondingChannel(std::string name_in, std::uint16_t id_in, InterfaceType type,
                               std::shared_ptr<UdpSocket> socket_in, Instant now)
    : name(std::move(name_in)), last_reply(now), last_sample(now), socket(std::move(socket_in)), id(id_in),
      interface_type(type) {}

const BondingChannel* ChannelMap::find_by_name(std::string_view name) const {
  // A linear scan in id order; the first channel with that name is returned.
  for (const auto& [id, channel] : channels) {
    if (channel.name == name) return &channel;
  }
  return nullptr;
}

std::vector<platform::TunnelFlow> channel_flows(const ChannelMap& channels) {
  std::vector<platform::TunnelFlow> flows;
  for (const auto& [id, channel] : channels.channels) {
    // A channel with no socket adds no flow.
    if (!channel.socket) continue;
    boost::system::error_code error;
    const auto local = channel.socket->local_endpoint(error);
    if (error || !local.address().is_v4()) continue;
    platform::TunnelFlow flow{.source = local.address().to_v4(),
                              .source_port = local.port(),
                              .relay_port = channels.aggregator.port()};
#ifdef __linux__
    // Bound with SO_BINDTODEVICE: routed out of that interface only.
    flow.interface_index = platform::interface_index_of(channel.name).value_or(0);
#endif
    flows.push_back(flow);
  }
  return flows;
}

}  // namespace quorvel::bonding
