// The portable half of the Windows TunnelPathWatch. The change callbacks of
// NotifyIpInterfaceChange, NotifyRouteChange2 and NotifyUnicastIpAddressChange
// (tunnel_path_watch_win32.cpp) read the few fields of their rows and hand
// them to the functions here, which make PathEvents of them; the events go
// through a QueuedPathWatch from the OS's callback threads to the task that
// waits. After any change that could move the relay's route (a route added,
// changed or deleted; an interface's parameters, its metric among them,
// changed; an interface or address gone), the watch looks it up again
// (GetBestRoute2), and after one that could touch our split routes it asks
// for those two rows by name (GetIpForwardEntry2), never for the whole
// forwarding table; a burst of changes costs one wake-up and one look
// (ChangePacer). Only our own routes count. Built and tested on every
// platform.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/tunnel_path_watch.h"
#include "util/clock.h"
#include "util/watch.h"

namespace quorvel::platform::windows {

// MIB_NOTIFICATION_TYPE.
enum class MibNotification : int { Parameter = 0, AddInstance = 1, DeleteInstance = 2, Initial = 3 };

// AF_INET as an ADDRESS_FAMILY.
inline constexpr std::uint16_t kFamilyInet = 2;

// An IPv4 interface deleted: Windows takes the IP interface away both from
// an adapter that is removed and from one that is disabled; the adapter's
// LUID still resolving (`adapter_present`) tells the two apart. Parameter
// changes and additions are RoutingChanged: an interface's metric is part
// of every route's through it. IPv6 interfaces are no event.
std::optional<PathEvent> interface_change_event(MibNotification type, std::uint16_t family, std::uint32_t index,
                                                bool adapter_present);

// An IPv4 route deleted from the forwarding table, with its next hop,
// metric and protocol as far as the row carries them; one added or changed
// is a RouteAdded (no loss, but the relay may now be reached otherwise),
// a changed one marked replaced: its row may have been one of ours.
std::optional<PathEvent> route_change_event(MibNotification type, std::uint16_t family, std::uint32_t index,
                                            std::array<std::uint8_t, 4> prefix, std::uint8_t prefix_length,
                                            std::optional<boost::asio::ip::address_v4> gateway = std::nullopt,
                                            std::uint32_t metric = 0, std::uint32_t protocol = 0);

// The relay's route as GetBestRoute2 answers for the tunnel socket's
// datagrams: asked with the socket's source address (when known) as well
// as the relay's, so that a source address the machine no longer has is no
// route. `best_route` makes the call: it gets the source (none: not given)
// and the destination, fills the hop of the best route, and returns the
// call's code. Only a code that says the call could not be made (not
// enough memory) leaves the route unasked; any other error is no route.
using BestRoute2 = std::function<unsigned long(const std::optional<boost::asio::ip::address_v4>& source,
                                               boost::asio::ip::address_v4 destination, RouteHop& best)>;
struct RelayLook {
  std::optional<RouteHop> route;
  bool unasked = false;
};
RelayLook relay_route_by(const TunnelPath& path, const BestRoute2& best_route);
// Bonded: the route of each channel in `path.channel_flows()` into
// `state.channel_routes`, each asked from the channel's own address.
void channel_routes_by(const TunnelPath& path, const BestRoute2& best_route, PathState& state);

// An IPv4 unicast address deleted from an interface.
std::optional<PathEvent> address_change_event(MibNotification type, std::uint16_t family, std::uint32_t index,
                                              std::array<std::uint8_t, 4> address);

// A TunnelPathWatch fed from other threads: push() from the OS's callbacks,
// next_loss() on the runtime.
class QueuedPathWatch : public TunnelPathWatch {
 public:
  // The routes of the path as the OS has them now: the relay's always, our
  // split routes when the Recheck asks for them.
  using LookUp = std::function<PathState(const TunnelPath&, const Recheck&)>;

  // Without `look_up` a route deletion is judged from its row alone.
  // `clock` paces the takes (system_clock() when none).
  explicit QueuedPathWatch(const TunnelPath& path, LookUp look_up = nullptr, std::shared_ptr<Clock> clock = nullptr);

  // Any thread.
  void push(const PathEvent& event);
  boost::asio::awaitable<std::optional<PathLoss>> next_loss() override;

 private:
  TunnelPath path_;
  LookUp look_up_;
  std::shared_ptr<Clock> clock_;
  ChangePacer pacer_;
  std::mutex mutex_;
  std::deque<PathEvent> events_;
  Recheck ask_again_;  // what a look that could not ask was to look at
  std::shared_ptr<Watch<std::uint64_t>> pushed_ = std::make_shared<Watch<std::uint64_t>>(0);
};

}  // namespace quorvel::platform::windows
