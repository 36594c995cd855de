/*
 * Turns the few fields of Windows change-notification rows into PathEvents, asks the relay's and
 * each channel's route through an injected best-route call, and carries events from callback
 * threads to the waiting task. push() appends under the mutex and then bumps a version counter.
 * next_loss() drains the queue, classifies each event, merges what needs looking at into one
 * Recheck, calls the lookup at most once per pass, and returns the most telling loss. With no loss
 * it sleeps until the pacer allows the next take, a push arrives, or the retry pause ends.
 */
#include "platform/windows/tunnel_path_watch_windows.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <string>
#include <utility>
#include <vector>

#include "util/log.h"

namespace quorvel::platform::windows {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

const log::Logger kLog{"quorvel_client_lib::tunnel::platform"};

boost::asio::ip::address_v4 v4(std::array<std::uint8_t, 4> bytes) { return boost::asio::ip::address_v4(bytes); }

// Words for the log detail; "change" is reached only for a value outside the enum.
const char* kind_name(PathEvent::Kind kind) {
  switch (kind) {
    case PathEvent::Kind::LinkState:
      return "interface state";
    case PathEvent::Kind::LinkRemoved:
      return "interface deleted";
    case PathEvent::Kind::AddressRemoved:
      return "address deleted";
    case PathEvent::Kind::RouteRemoved:
      return "route deleted";
    case PathEvent::Kind::RouteAdded:
      return "route added";
    case PathEvent::Kind::RoutingChanged:
      return "interface parameters";
  }
  return "change";
}

}  // namespace

std::optional<PathEvent> interface_change_event(MibNotification type, std::uint16_t family, std::uint32_t index,
                                                bool adapter_present) {
  // IPv6 rows and interface index 0 give no event.
  if (family != kFamilyInet || index == 0) return std::nullopt;
  if (type == MibNotification::Parameter || type == MibNotification::AddInstance) {
    return PathEvent::routing_changed();
  }
  if (type != MibNotification::DeleteInstance) return std::nullopt;
  // The adapter still resolving means it was disabled, so the link is reported down rather than
  // removed.
  if (adapter_present) return PathEvent::link_state(index, false);
  return PathEvent::link_removed(index);
}

std::optional<PathEvent> route_change_event(MibNotification type, std::uint16_t family, std::uint32_t index,
                                            std::array<std::uint8_t, 4> prefix, std::uint8_t prefix_length,
                                            std::optional<boost::asio::ip::address_v4> gateway, std::uint32_t metric,
                                            std::uint32_t protocol) {
  // A prefix over 32 bits is dropped, e.g. a /64 row returns nullopt.
  if (family != kFamilyInet || prefix_length > 32) return std::nullopt;
  // Built as a removal so every field is filled once; an add or change only swaps the kind, and
  // Parameter marks it replaced.
  PathEvent event = PathEvent::route_removed(index, v4(prefix), prefix_length, gateway, metric, protocol);
  if (type == MibNotification::Parameter || type == MibNotification::AddInstance) {
    event.kind = PathEvent::Kind::RouteAdded;
    event.replaced = type == MibNotification::Parameter;
    return event;
  }
  // Initial notifications give no event.
  if (type != MibNotification::DeleteInstance) return std::nullopt;
  return event;
}

RelayLook relay_route_by(const TunnelPath& path, const BestRoute2& best_route) {
  // ERROR_NOT_ENOUGH_MEMORY, ERROR_OUTOFMEMORY: nothing was asked.
  constexpr unsigned long kNotEnoughMemory = 8, kOutOfMemory = 14;
  std::optional<boost::asio::ip::address_v4> source;
  if (!path.flow.source.is_unspecified()) source = path.flow.source;
  RouteHop best;
  const unsigned long rc = best_route(source, path.relay, best);
  if (rc == 0) return RelayLook{.route = best};
  // Only the two memory codes leave the route unasked; e.g. 1168 gives no route with unasked
  // false, which the judge counts as a loss.
  return RelayLook{.route = std::nullopt, .unasked = rc == kNotEnoughMemory || rc == kOutOfMemory};
}

void channel_routes_by(const TunnelPath& path, const BestRoute2& best_route, PathState& state) {
  for (const TunnelFlow& flow : path.channel_flows()) {
    // Each channel is asked on a copy of the path carrying its own flow, so its own source address
    // is used.
    TunnelPath channel = path;
    channel.flow = flow;
    const RelayLook look = relay_route_by(channel, best_route);
    // One unasked channel marks the whole state unasked.
    state.relay_unasked = state.relay_unasked || look.unasked;
    state.channel_routes.push_back({.flow = flow, .route = look.route});
  }
}

std::optional<PathEvent> address_change_event(MibNotification type, std::uint16_t family, std::uint32_t index,
                                              std::array<std::uint8_t, 4> address) {
  if (type != MibNotification::DeleteInstance || family != kFamilyInet) return std::nullopt;
  return PathEvent::address_removed(index, v4(address));
}

void QueuedPathWatch::push(const PathEvent& event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  // Bumped after the lock is released; this wakes a next_loss() waiting in changed_since().
  pushed_->set(pushed_->get() + 1);
}

QueuedPathWatch::QueuedPathWatch(const TunnelPath& path, LookUp look_up, std::shared_ptr<Clock> clock)
    : path_(path), look_up_(std::move(look_up)), clock_(clock ? std::move(clock) : system_clock()) {}

boost::asio::awaitable<std::optional<PathLoss>> QueuedPathWatch::next_loss() {
  for (;;) {
    // Read before draining, so a push landing after the drain still differs from `seen` and the
    // wait below returns at once instead of missing it.
    const std::uint64_t seen = pushed_->version();
    std::vector<PathEvent> taken;
    {
      std::lock_guard lock(mutex_);
      taken.assign(events_.begin(), events_.end());
      events_.clear();
    }
    // The pacer hears only of takes that held events.
    if (!taken.empty()) pacer_.took(clock_->now());
    std::optional<PathLoss> best;
    std::string detail;
    Recheck recheck;
    bool host_route_deleted = false;
    for (const PathEvent& event : taken) {
      auto loss = classify_path_event(path_, event);
      if (look_up_) {
        recheck |= recheck_for(path_, event);
        if (event.kind == PathEvent::Kind::RouteRemoved) {
          // Judged from the lookup below; the row only tells how it went.
          if (loss && event.prefix_length == 32) host_route_deleted = true;
          continue;
        }
      }
      if (loss && (!best || tells_more(*loss, *best))) {
        best = loss;
        detail = std::string(kind_name(event.kind)) + " " + event.address.to_string() + "/" +
                 std::to_string(event.prefix_length) + " index " + std::to_string(event.interface_index);
      }
    }
    // A look that could not ask is made again, with what it was to ask.
    if (look_up_) recheck |= std::exchange(ask_again_, Recheck{});
    if (recheck.any()) {
      const PathState state = look_up_(path_, recheck);
      // An unasked look keeps its Recheck so the next pass repeats it.
      if (state.relay_unasked) ask_again_ = recheck;
      const auto loss = judge_path_state(path_, state, host_route_deleted);
      if (loss && (!best || tells_more(*loss, *best))) {
        best = loss;
        detail = std::string("relay route ") +
                 (state.relay_route ? "index " + std::to_string(state.relay_route->interface_index) : "none") +
                 (recheck.split_routes ? std::string(", split routes ") + (state.split_routes ? "present" : "missing")
                                       : std::string());
      }
    }
    if (best) {
      kLog.warn("The tunnel's path changed", {{"loss", path_loss_message(*best)}, {"detail", detail}});
      co_return *best;
    }
    // While changes keep coming they gather in the queue until the next
    // take.
    if (const auto next = pacer_.next_take(); clock_->now() < next) {
      co_await clock_->sleep_until(next);
    } else if (ask_again_.any()) {
      // Races a push against the retry pause, so a look that could not ask is repeated even
      // without a new change.
      co_await (pushed_->changed_since(seen) || clock_->sleep_for(kAskAgainAfter));
    } else {
      co_await pushed_->changed_since(seen);
    }
  }
}

}  // namespace quorvel::platform::windows
