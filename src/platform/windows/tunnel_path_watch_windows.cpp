#include "platform/windows/tunnel_path_watch_windows.h"

#include <string>
#include <vector>

#include "util/log.h"

namespace quorvel::platform::windows {

namespace {

const log::Logger kLog{"quorvel_client_lib::tunnel::platform"};

boost::asio::ip::address_v4 v4(std::array<std::uint8_t, 4> bytes) { return boost::asio::ip::address_v4(bytes); }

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
  }
  return "change";
}

}  // namespace

std::optional<PathEvent> interface_change_event(MibNotification type, std::uint16_t family, std::uint32_t index,
                                                bool adapter_present) {
  if (type != MibNotification::DeleteInstance || family != kFamilyInet || index == 0) return std::nullopt;
  if (adapter_present) return PathEvent::link_state(index, false);
  return PathEvent::link_removed(index);
}

std::optional<PathEvent> route_change_event(MibNotification type, std::uint16_t family, std::uint32_t index,
                                            std::array<std::uint8_t, 4> prefix, std::uint8_t prefix_length,
                                            std::optional<boost::asio::ip::address_v4> gateway, std::uint32_t metric,
                                            std::uint32_t protocol) {
  if (type != MibNotification::DeleteInstance || family != kFamilyInet || prefix_length > 32) return std::nullopt;
  return PathEvent::route_removed(index, v4(prefix), prefix_length, gateway, metric, protocol);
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
  pushed_->set(pushed_->get() + 1);
}

boost::asio::awaitable<std::optional<PathLoss>> QueuedPathWatch::next_loss() {
  for (;;) {
    const std::uint64_t seen = pushed_->version();
    std::vector<PathEvent> taken;
    {
      std::lock_guard lock(mutex_);
      taken.assign(events_.begin(), events_.end());
      events_.clear();
    }
    std::optional<PathLoss> best;
    std::string detail;
    bool look_again = false;
    bool host_route_deleted = false;
    for (const PathEvent& event : taken) {
      auto loss = classify_path_event(path_, event);
      if (look_up_) look_again = true;
      if (look_up_ && event.kind == PathEvent::Kind::RouteRemoved) {
        // Judged from the lookup below; the row only tells how it went.
        if (loss && event.prefix_length == 32) host_route_deleted = true;
        continue;
      }
      if (loss && (!best || tells_more(*loss, *best))) {
        best = loss;
        detail = std::string(kind_name(event.kind)) + " " + event.address.to_string() + "/" +
                 std::to_string(event.prefix_length) + " index " + std::to_string(event.interface_index);
      }
    }
    if (look_again) {
      const PathState state = look_up_(path_);
      const auto loss = judge_path_state(path_, state, host_route_deleted);
      if (loss && (!best || tells_more(*loss, *best))) {
        best = loss;
        detail = std::string("relay route ") +
                 (state.relay_route ? "index " + std::to_string(state.relay_route->interface_index) : "none") +
                 ", split routes " + (state.split_routes ? "present" : "missing");
      }
    }
    if (best) {
      kLog.warn("The tunnel's path changed", {{"loss", path_loss_message(*best)}, {"detail", detail}});
      co_return *best;
    }
    co_await pushed_->changed_since(seen);
  }
}

}  // namespace quorvel::platform::windows
