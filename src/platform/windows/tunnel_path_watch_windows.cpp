#include "platform/windows/tunnel_path_watch_windows.h"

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
                                            std::array<std::uint8_t, 4> prefix, std::uint8_t prefix_length) {
  if (type != MibNotification::DeleteInstance || family != kFamilyInet || prefix_length > 32) return std::nullopt;
  return PathEvent::route_removed(index, v4(prefix), prefix_length);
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
    const PathEvent* cause = nullptr;
    for (const PathEvent& event : taken) {
      const auto loss = classify_path_event(path_, event);
      if (loss && (!best || tells_more(*loss, *best))) {
        best = loss;
        cause = &event;
      }
    }
    if (best) {
      kLog.warn(
          "The tunnel's path changed",
          {{"loss", path_loss_message(*best)},
           {"detail", std::string(kind_name(cause->kind)) + " " + cause->address.to_string() + "/" +
                          std::to_string(cause->prefix_length) + " index " + std::to_string(cause->interface_index)}});
      co_return *best;
    }
    co_await pushed_->changed_since(seen);
  }
}

}  // namespace quorvel::platform::windows
