#include "tunnel/bonding/channel_table.h"

namespace quorvel::bonding {

BondingChannel::BondingChannel(std::string name_in, std::uint16_t id_in, InterfaceType type,
                               std::shared_ptr<UdpSocket> socket_in, Instant now)
    : name(std::move(name_in)), last_reply(now), last_sample(now), socket(std::move(socket_in)), id(id_in),
      interface_type(type) {}

const BondingChannel* ChannelMap::find_by_name(std::string_view name) const {
  for (const auto& [id, channel] : channels) {
    if (channel.name == name) return &channel;
  }
  return nullptr;
}

}  // namespace quorvel::bonding
