/*
 * Decides from the OS's change messages, and from fresh route lookups, whether the tunnel's path
 * has lost a piece. classify_path_event judges one message on its own. recheck_for says which
 * lookups a message calls for, and judge_path_state judges what those lookups found. The helpers
 * below recognise messages about our two /1 split routes and the relay's /32 host route, whoever
 * owns the route.
 */
#include "platform/tunnel_path_watch.h"

#include <algorithm>

namespace quorvel::platform {

namespace {

bool is_split_route(const PathEvent& event) {
  if (event.prefix_length != 1) return false;
  const auto destination = event.address.to_uint();
  return destination == 0 || destination == 0x80000000u;
}

// A rule's RoutingChanged carries prefix length 0, so only a route's RoutingChanged counts here.
// Link and address messages never count.
bool is_route_event(const PathEvent& event) {
  return event.kind == PathEvent::Kind::RouteRemoved || event.kind == PathEvent::Kind::RouteAdded ||
         (event.kind == PathEvent::Kind::RoutingChanged && event.prefix_length > 0);
}

// A message about a prefix one of our routes has, whoever's route it names.
bool names_our_prefix(const TunnelPath& path, const PathEvent& event) {
  if (!is_route_event(event)) return false;
  return is_split_route(event) || (event.prefix_length == 32 && event.address == path.relay);
}

}  // namespace

std::optional<PathLoss> classify_path_event(const TunnelPath& path, const PathEvent& event) {
  // Index 0 names no interface, so such an event is never on the adapter, even when adapter_index
  // is 0 too.
  const bool on_adapter = event.interface_index != 0 && event.interface_index == path.adapter_index;
  switch (event.kind) {
    case PathEvent::Kind::LinkRemoved:
      if (on_adapter) return PathLoss::AdapterRemoved;
      break;
    case PathEvent::Kind::LinkState:
      if (on_adapter && !event.up) return PathLoss::AdapterSwitchedOff;
      break;
    case PathEvent::Kind::AddressRemoved:
      if (on_adapter && event.address == path.adapter_address) return PathLoss::AddressRemoved;
      break;
    case PathEvent::Kind::RouteRemoved:
      // Only ours: another program's route of the same prefix, on the
      // adapter at another metric or to the relay beside ours, leaves
      // ours where it was.
      if (event.protocol != path.route_protocol) break;
      // A split route must also be on the adapter at metric 5. The relay's /32 must match the
      // pinned interface and gateway, or may be anywhere when no hop was pinned.
      if (on_adapter && is_split_route(event) && event.metric == kSplitRouteMetric) return PathLoss::RouteRemoved;
      // The host route keeps the relay's datagrams out of the tunnel.
      if (event.prefix_length == 32 && event.address == path.relay &&
          (!path.relay_hop ||
           (event.interface_index == path.relay_hop->interface_index && event.gateway == path.relay_hop->gateway))) {
        return PathLoss::RouteRemoved;
      }
      break;
    case PathEvent::Kind::RouteAdded:
    case PathEvent::Kind::RoutingChanged:
      break;
  }
  return std::nullopt;
}

Recheck recheck_for(const TunnelPath& path, const PathEvent& event) {
  const bool on_adapter = event.interface_index != 0 && event.interface_index == path.adapter_index;
  if (names_our_prefix(path, event) || (is_route_event(event) && event.replaced)) {
    return {.relay_route = true, .split_routes = true};
  }
  switch (event.kind) {
    case PathEvent::Kind::LinkState:
      // An interface coming up brings its routes back with messages of
      // their own; one going down takes them without.
      if (event.up) return {};
      return {.relay_route = true, .split_routes = on_adapter};
    case PathEvent::Kind::LinkRemoved:
    case PathEvent::Kind::AddressRemoved:
      return {.relay_route = true, .split_routes = on_adapter};
    case PathEvent::Kind::RouteRemoved:
      // A deleted route that names no interface (index 0) may have been one of ours, so the split
      // routes are looked at too.
      return {.relay_route = true, .split_routes = on_adapter || event.interface_index == 0};
    case PathEvent::Kind::RouteAdded:
    case PathEvent::Kind::RoutingChanged:
      return {.relay_route = true};
  }
  return {.relay_route = true, .split_routes = true};
}

std::optional<PathLoss> judge_path_state(const TunnelPath& path, const PathState& state, bool host_route_deleted) {
  if (path.channel_flows) {
    // A channel leads out when its route avoids the adapter and, if the channel is bound, leaves
    // through its bound interface. A channel bound to 3 but routed out of 4 does not.
    auto leads_out = [&](const PathState::ChannelRoute& channel) {
      return channel.route && channel.route->interface_index != path.adapter_index &&
             (channel.flow.interface_index == 0 || channel.route->interface_index == channel.flow.interface_index);
    };
    // The relay counts as lost only when it was asked, at least one channel exists, and no channel
    // leads out.
    if (!state.relay_unasked && !state.channel_routes.empty() &&
        std::none_of(state.channel_routes.begin(), state.channel_routes.end(), leads_out)) {
      return host_route_deleted ? PathLoss::RouteRemoved : PathLoss::ConnectionLost;
    }
  } else if (path.relay_hop && !state.relay_unasked && state.relay_route != path.relay_hop) {
    // A missing relay route and one whose interface or gateway differs from the pinned hop both
    // land here.
    return host_route_deleted ? PathLoss::RouteRemoved : PathLoss::ConnectionLost;
  }
  // This is reached only when the relay's route is fine, so a relay loss is reported ahead of a
  // missing split route.
  if (!state.split_routes) return PathLoss::RouteRemoved;
  return std::nullopt;
}

// This relies on the enumerators' order: HelperStopped (0) tells the most and ConnectionLost tells
// the least.
bool tells_more(PathLoss a, PathLoss b) { return static_cast<int>(a) < static_cast<int>(b); }

std::string_view path_loss_message(PathLoss loss) {
  switch (loss) {
    case PathLoss::HelperStopped:
      return "Quorvel's network helper stopped. Restart Quorvel to connect.";
    case PathLoss::AdapterRemoved:
      return "The tunnel adapter was removed";
    case PathLoss::AdapterSwitchedOff:
      return "The tunnel adapter was switched off";
    case PathLoss::AddressRemoved:
      return "The tunnel adapter lost its address";
    case PathLoss::RouteRemoved:
      return "A route of the tunnel was removed";
    case PathLoss::ConnectionLost:
      return "The network connection was lost";
  }
  // Reached only for a value outside the enumerators.
  return "A route of the tunnel was removed";
}

}  // namespace quorvel::platform
