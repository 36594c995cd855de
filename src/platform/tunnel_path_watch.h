// TunnelPathWatch: tells the tunnel when the OS takes away a piece of the
// path its traffic takes — the adapter removed or switched off, the
// adapter's address removed, one of our split routes or our host route to
// the relay deleted, the relay no longer reached through the device and
// gateway its host route was pinned to (an uplink that went down flushes
// that route without a message), or, on Linux, the network helper that
// made all this gone. Any of these leaves a tunnel that carries nothing (or
// lets the machine's traffic go around it) while it would still report
// itself up; the tunnel ends instead. Routes of other programs, to the
// relay or on the adapter, are no loss.
//
// The back ends turn the OS's own change messages into PathEvents (Linux: a
// netlink subscription to link, IPv4 address, IPv4 route and IPv4 rule
// changes, which needs no capability; Windows: interface, route and unicast
// address change notifications). Whether an event takes away a piece of the
// path is decided here, in portable code, by classify_path_event; since the
// kernel removes some routes without a message, and another program's rule
// or route in a table of its own can send the relay's datagrams elsewhere
// without touching a route of ours, the back ends also look the routes up
// again after every change that could move them (recheck_for says which),
// and judge_path_state decides from what they found. A look asks only for
// what is judged (the relay's route, and our split routes by a request for
// the adapter's own), and ChangePacer lets a burst of changes cost one
// wake-up and one look, so that a host whose routes change all the time
// pays little.
//
//   TunnelPath path{.adapter_index = index, .adapter_address = assigned, .relay = server};
//   auto watch = platform::watch_tunnel_path(executor, path);   // before the routes are made
//   ...
//   std::optional<PathLoss> lost = co_await (*watch)->next_loss();  // PathLoss::RouteRemoved
//
// The watch is subscribed from the moment it is made, so a change made
// between its creation and the first next_loss() is not missed. One task
// waits at a time; a pending next_loss() ends when its coroutine is
// cancelled through its cancellation slot. Dropping the watch ends the
// subscription.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quorvel::platform {

// The metric of our split routes.
inline constexpr std::uint32_t kSplitRouteMetric = 5;

// Where a route leads: out of an interface, through a gateway or (on-link,
// PPP) straight.
struct RouteHop {
  std::uint32_t interface_index = 0;
  std::optional<boost::asio::ip::address_v4> gateway;
  bool operator==(const RouteHop&) const = default;
};

// The tunnel socket's own flow, read from the socket once it is connected:
// the kernel routes each of its datagrams by all of it, so the relay's route
// is asked with all of it. Another program's rule on the source address, the
// protocol or a port (or a source address the uplink no longer has) moves
// the tunnel's datagrams as surely as a route to the relay does.
struct TunnelFlow {
  boost::asio::ip::address_v4 source;  // unspecified: not known, asked without
  std::uint16_t source_port = 0;       // 0: not known, asked without
  std::uint16_t relay_port = 0;        // 0: not known, asked without
  std::uint32_t mark = 0;              // the socket's mark (Linux); 0: none
  // The interface the socket is bound to (a bonded channel's); 0: none.
  std::uint32_t interface_index = 0;
  bool operator==(const TunnelFlow&) const = default;
};

// The flows of a bonded tunnel's channels as they are now: channels come
// as interfaces do, so a look reads them afresh.
using ChannelFlows = std::function<std::vector<TunnelFlow>()>;

// What the tunnel's traffic depends on.
struct TunnelPath {
  std::uint32_t adapter_index = 0;              // the OS's interface index of "Quorvel"
  boost::asio::ip::address_v4 adapter_address;  // the tunnel address given to it
  boost::asio::ip::address_v4 relay;            // whose host route keeps the tunnel's datagrams outside it
  // The routing protocol number our routes carry (Linux: 81; Windows: that
  // of `route add`, MIB_IPPROTO_NETMGMT).
  std::uint32_t route_protocol = 0;
  // The route to the relay its host route was pinned to; unknown: any
  // interface and gateway.
  std::optional<RouteHop> relay_hop;
  // The tunnel socket's datagrams to `relay`.
  TunnelFlow flow;
  // Bonded: the sockets that carry the tunnel are its channels, each bound
  // to an interface and sending to the aggregator at `relay`; `flow` and
  // `relay_hop` then stand for nothing. Empty: the one tunnel socket.
  ChannelFlows channel_flows;
};

// One change the OS reported, in the terms the decision needs.
struct PathEvent {
  enum class Kind {
    LinkState,       // an interface's state now: `up`
    LinkRemoved,     // an interface is gone
    AddressRemoved,  // an IPv4 address was taken off an interface
    RouteRemoved,    // an IPv4 route of the main table was deleted
    RouteAdded,      // an IPv4 route of the main table was added or replaced
    // A policy rule, or a route of another table (or a special one:
    // blackhole, unreachable...), was added, changed or deleted: nothing of
    // ours by name, but the relay may now be reached otherwise. A route's
    // carries its destination and prefix length.
    RoutingChanged,
  };
  Kind kind = Kind::LinkState;
  std::uint32_t interface_index = 0;    // the route's outgoing interface; 0 when it names none
  bool up = true;                       // LinkState: administratively up
  // AddressRemoved: the address; RouteRemoved, RouteAdded and a route's
  // RoutingChanged: the destination.
  boost::asio::ip::address_v4 address;
  std::uint8_t prefix_length = 0;  // of a route; 0 for a rule's RoutingChanged
  // A route's message replaced a route in place (RTM_NEWROUTE with
  // NLM_F_REPLACE: `ip route replace`, `ip route change`; on Windows a row's
  // parameters changed): which route it replaced the message does not say.
  bool replaced = false;
  // RouteRemoved, RouteAdded: the route's next hop, metric and protocol.
  std::optional<boost::asio::ip::address_v4> gateway;
  std::uint32_t metric = 0;
  std::uint32_t protocol = 0;
  bool operator==(const PathEvent&) const = default;

  static PathEvent link_state(std::uint32_t index, bool up) {
    PathEvent e;
    e.kind = Kind::LinkState;
    e.interface_index = index;
    e.up = up;
    return e;
  }
  static PathEvent link_removed(std::uint32_t index) {
    PathEvent e;
    e.kind = Kind::LinkRemoved;
    e.interface_index = index;
    return e;
  }
  static PathEvent address_removed(std::uint32_t index, boost::asio::ip::address_v4 address) {
    PathEvent e;
    e.kind = Kind::AddressRemoved;
    e.interface_index = index;
    e.address = address;
    return e;
  }
  static PathEvent route_removed(std::uint32_t index, boost::asio::ip::address_v4 destination,
                                 std::uint8_t prefix_length,
                                 std::optional<boost::asio::ip::address_v4> gateway = std::nullopt,
                                 std::uint32_t metric = 0, std::uint32_t protocol = 0) {
    PathEvent e;
    e.kind = Kind::RouteRemoved;
    e.interface_index = index;
    e.address = destination;
    e.prefix_length = prefix_length;
    e.gateway = gateway;
    e.metric = metric;
    e.protocol = protocol;
    return e;
  }
  static PathEvent route_added(std::uint32_t index, boost::asio::ip::address_v4 destination,
                               std::uint8_t prefix_length, bool replaced = false) {
    PathEvent e = route_removed(index, destination, prefix_length);
    e.kind = Kind::RouteAdded;
    e.replaced = replaced;
    return e;
  }
  static PathEvent routing_changed() {
    PathEvent e;
    e.kind = Kind::RoutingChanged;
    return e;
  }
  // A route of another table, or a special route, of `destination`.
  static PathEvent route_changed_elsewhere(boost::asio::ip::address_v4 destination, std::uint8_t prefix_length,
                                           bool replaced = false) {
    PathEvent e = routing_changed();
    e.address = destination;
    e.prefix_length = prefix_length;
    e.replaced = replaced;
    return e;
  }
};

// A piece of the path that is gone, most telling first: a removed adapter
// also goes down and loses its address and routes on the way, so when
// several are seen together the first of this list is the one to tell.
// The helper's end comes first: when it dies, whatever else goes with it
// (a keeper deleting the adapter) follows from it.
enum class PathLoss {
  HelperStopped,
  AdapterRemoved,
  AdapterSwitchedOff,
  AddressRemoved,
  RouteRemoved,
  ConnectionLost,
};

// Whether `event` takes away a piece of `path`: the adapter itself, its
// address, our split routes 0.0.0.0/1 and 128.0.0.0/1 on it (our protocol,
// metric 5), or our host route to the relay (our protocol, on the pinned
// interface and gateway when those are known). Everything else — other
// interfaces, routes of others, an adapter that comes up — is no loss.
std::optional<PathLoss> classify_path_event(const TunnelPath& path, const PathEvent& event);

// What a change calls for looking up again. The relay's route after any
// change that can move it: a route added or deleted in any table, a rule,
// an interface going down or away, an address taken off. Our split routes
// only after one that can touch them: a route deleted on the adapter (or
// naming no device), the adapter itself going down or away or losing an
// address, any message of any kind and table about a prefix of ours
// (0.0.0.0/1, 128.0.0.0/1, the relay's /32), and any route replaced in
// place, since the kernel tells a replacement of ours only as a route
// added, of whatever it is now. A route of another program changing on
// another link, however often, costs a lookup of the relay's route and
// never a look at the table. A look always asks for the relay's route.
struct Recheck {
  bool relay_route = false;
  bool split_routes = false;
  bool any() const { return relay_route || split_routes; }
  Recheck& operator|=(const Recheck& other) {
    relay_route = relay_route || other.relay_route;
    split_routes = split_routes || other.split_routes;
    return *this;
  }
  bool operator==(const Recheck&) const = default;
};
Recheck recheck_for(const TunnelPath& path, const PathEvent& event);

// The least time between two takes of changes while they keep coming
// (another program rewriting its table sends hundreds a second).
inline constexpr std::chrono::milliseconds kChangeSpacing{100};

// How soon a look that could not ask (see PathState::relay_unasked) is
// made again.
inline constexpr std::chrono::milliseconds kAskAgainAfter{500};

// When a watch takes the OS's changes and looks the routes up. The first
// change after a quiet spell is taken, and what it calls for looked up, at
// once; while changes keep coming the watch takes them, and looks, once a
// spacing, all that came meanwhile together. Waking, reading and looking
// are so paid once a spacing rather than once a change, and a loss is
// still seen within one spacing however busy the table is.
//
//   if (clock->now() < pacer.next_take()) co_await clock->sleep_until(pacer.next_take());
//   else co_await socket_readable;
//   for (each change read) recheck |= recheck_for(path, event);
//   if (any read) pacer.took(clock->now());
//   if (recheck.any()) state = look_up(path, recheck);
class ChangePacer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit ChangePacer(std::chrono::steady_clock::duration spacing = kChangeSpacing) : spacing_(spacing) {}

  // Changes were taken at `now`.
  void took(TimePoint now) { last_take_ = now; }
  // When changes are taken next: as soon as the OS tells them when this
  // is not later than now; else not before it.
  TimePoint next_take() const { return last_take_ ? *last_take_ + spacing_ : TimePoint::min(); }

 private:
  std::chrono::steady_clock::duration spacing_;
  std::optional<TimePoint> last_take_;
};

// The routes of the path as a lookup found them after a change.
struct PathState {
  // The route the OS takes to the relay now; none when it has none.
  std::optional<RouteHop> relay_route;
  // Both of our split routes are still there (true when not looked at).
  bool split_routes = true;
  // The relay's route could not be asked for at all (no socket to ask on:
  // the descriptor limit reached): `relay_route` says nothing, and the
  // watch asks again a little later. Only the OS's own answer that there
  // is no route is a loss.
  bool relay_unasked = false;
  // Bonded: each channel's flow and the route the OS takes for it now
  // (none: no route); `relay_route` is then not asked.
  struct ChannelRoute {
    TunnelFlow flow;
    std::optional<RouteHop> route;
  };
  std::vector<ChannelRoute> channel_routes;
};

// What `state` takes away: a split route of ours missing is RouteRemoved;
// the relay reached otherwise than through the pinned hop (into the
// adapter, say, once the uplink's routes were flushed) is ConnectionLost,
// or RouteRemoved when `host_route_deleted` (our host route was deleted by
// name). Without a pinned hop, or when the relay's route was not asked,
// only the split routes are judged. Bonded, the relay is lost when no
// channel leads out any more: a channel leads out while it has a route
// that is not into the adapter and, for a channel bound to an interface,
// leaves by that interface (one channel's loss is the link monitor's to
// judge: the others still carry).
std::optional<PathLoss> judge_path_state(const TunnelPath& path, const PathState& state, bool host_route_deleted);

// True when `a` tells more than `b` (see PathLoss).
bool tells_more(PathLoss a, PathLoss b);

// What the user is told: "Quorvel's network helper stopped. Restart
// Quorvel to connect.", "The tunnel adapter was removed", "The tunnel
// adapter was switched off", "The tunnel adapter lost its address", "A
// route of the tunnel was removed", "The network connection was lost".
std::string_view path_loss_message(PathLoss loss);

class TunnelPathWatch {
 public:
  virtual ~TunnelPathWatch() = default;
  // Waits for the next change that takes away a piece of the path; nothing
  // once the OS's messages cannot be read any more (logged). Each loss is
  // logged with the OS's own detail (target
  // quorvel_client_lib::tunnel::platform).
  virtual boost::asio::awaitable<std::optional<PathLoss>> next_loss() = 0;
};

// This platform's watch over `path`. Fails when the subscription cannot be
// made; the tunnel then runs without it.
Result<std::unique_ptr<TunnelPathWatch>> watch_tunnel_path(const boost::asio::any_io_executor& executor,
                                                           const TunnelPath& path);

// The OS's interface index of the adapter named `name`; nullopt when there
// is none.
std::optional<std::uint32_t> interface_index_of(const std::string& name);

}  // namespace quorvel::platform
