// TunnelPathWatch: tells the tunnel when the OS takes away a piece of the
// path its traffic takes — the adapter removed or switched off, the
// adapter's address removed, a split route or the relay's host route
// deleted. Any of these, made from outside while connected, leaves a tunnel
// that carries nothing (or lets the machine's traffic go around it) while
// it would still report itself up; the tunnel ends instead.
//
// The back ends turn the OS's own change messages into PathEvents (Linux: a
// netlink subscription to link, IPv4 address and IPv4 route changes, which
// needs no capability; Windows: interface, route and unicast address change
// notifications). Whether an event takes away a piece of the path is
// decided here, in portable code, by classify_path_event.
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

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quorvel::platform {

// What the tunnel's traffic depends on.
struct TunnelPath {
  std::uint32_t adapter_index = 0;              // the OS's interface index of "Quorvel"
  boost::asio::ip::address_v4 adapter_address;  // the tunnel address given to it
  boost::asio::ip::address_v4 relay;            // whose host route keeps the tunnel's datagrams outside it
};

// One change the OS reported, in the terms the decision needs.
struct PathEvent {
  enum class Kind {
    LinkState,       // an interface's state now: `up`
    LinkRemoved,     // an interface is gone
    AddressRemoved,  // an IPv4 address was taken off an interface
    RouteRemoved,    // an IPv4 route of the main table was deleted
  };
  Kind kind = Kind::LinkState;
  std::uint32_t interface_index = 0;    // the route's outgoing interface; 0 when it names none
  bool up = true;                       // LinkState: administratively up
  boost::asio::ip::address_v4 address;  // AddressRemoved: the address; RouteRemoved: the destination
  std::uint8_t prefix_length = 0;       // RouteRemoved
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
                                 std::uint8_t prefix_length) {
    PathEvent e;
    e.kind = Kind::RouteRemoved;
    e.interface_index = index;
    e.address = destination;
    e.prefix_length = prefix_length;
    return e;
  }
};

// A piece of the path that is gone, most telling first: a removed adapter
// also goes down and loses its address and routes on the way, so when
// several are seen together the first of this list is the one to tell.
enum class PathLoss {
  AdapterRemoved,
  AdapterSwitchedOff,
  AddressRemoved,
  RouteRemoved,
};

// Whether `event` takes away a piece of `path`: the adapter itself, its
// address, the split routes 0.0.0.0/1 and 128.0.0.0/1 on it, or the host
// route to the relay (on whichever interface). Everything else — other
// interfaces, other routes, an adapter that comes up — is no loss.
std::optional<PathLoss> classify_path_event(const TunnelPath& path, const PathEvent& event);

// True when `a` tells more than `b` (see PathLoss).
bool tells_more(PathLoss a, PathLoss b);

// What the user is told: "The tunnel adapter was removed", "The tunnel
// adapter was switched off", "The tunnel adapter lost its address", "A
// route of the tunnel was removed".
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
