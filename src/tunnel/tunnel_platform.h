// TunnelPlatform: what TunnelManager::connect builds on besides sockets — the
// TUN adapter, the OS network configuration, the packet loop task, the
// bonding tasks, the watch over the tunnel's path and the clocks. The system one is what the program runs on; tests hand the
// manager a fake that records and scripts these pieces.
//
//   auto manager = TunnelManager(make_system_tunnel_platform());
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/known_folders.h"
#include "platform/network_config.h"
#include "platform/tun_device.h"
#include "platform/tunnel_path_watch.h"
#include "tunnel/bonding/bonded_connection.h"
#include "tunnel/packet_loop.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/watch.h"

namespace quorvel::tunnel {

class TunnelPlatform {
 public:
  virtual ~TunnelPlatform() = default;

  // Creates the tunnel adapter; may block (it runs off the runtime threads).
  virtual Result<std::unique_ptr<platform::TunDevice>> open_adapter(const boost::asio::any_io_executor& executor,
                                                                   std::array<std::uint8_t, 4> address,
                                                                   std::uint16_t mtu) = 0;
  // The adapter's routes and DNS.
  virtual platform::NetworkConfig& network() = 0;
  // Starts the packet loop as a task of its own; it ends on its stop watch.
  virtual void spawn_packet_loop(const boost::asio::any_io_executor& executor, PacketLoopArgs args) = 0;
  // Turns true once the loop spawned last has ended and let go of its
  // adapter, so that nothing of it outlives a disconnect (the runtime may be
  // torn down next, or the next connect open an adapter of the same name).
  // Null when no loop was spawned or the platform cannot tell.
  virtual std::shared_ptr<Watch<bool>> packet_loop_ended() { return nullptr; }
  virtual std::chrono::system_clock::time_point system_now() const = 0;
  // The per-user folders the record of the tunnel's OS changes lives in;
  // none: the changes are not recorded.
  virtual std::shared_ptr<platform::KnownFolders> known_folders() { return nullptr; }
  // Builds a bonded connection's transport and starts its channel creation
  // and link monitor, which end on the config's stop watch.
  virtual bonding::BondedConnection start_bonding(const boost::asio::any_io_executor& executor,
                                                  bonding::BondedConnectionConfig config) = 0;
  // A watch over the path of the tunnel whose adapter was just opened (its
  // address, the relay, the flow of the socket that carries it, or, bonded,
  // those of its channels), subscribed at once; none when the platform
  // cannot watch (the tunnel then runs without one).
  virtual std::unique_ptr<platform::TunnelPathWatch> watch_path(const boost::asio::any_io_executor& executor,
                                                                boost::asio::ip::address_v4 adapter_address,
                                                                boost::asio::ip::address_v4 relay,
                                                                const platform::TunnelFlow& flow,
                                                                platform::ChannelFlows channel_flows) {
    (void)executor, (void)adapter_address, (void)relay, (void)flow, (void)channel_flows;
    return nullptr;
  }
  // The clock the wait for the first handshake runs on.
  virtual std::shared_ptr<Clock> clock() { return system_clock(); }
  // True once the helper that makes and puts back the tunnel's OS changes
  // has stopped (platform/network_helper.h): no tunnel can come up.
  virtual bool network_helper_stopped() { return false; }
};

// The real adapter, `ip`/`resolvectl` (Linux) or netsh/route/PowerShell
// (Windows), the real packet loop and the system clock.
std::shared_ptr<TunnelPlatform> make_system_tunnel_platform();

}  // namespace quorvel::tunnel
