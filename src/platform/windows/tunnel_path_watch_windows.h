// The portable half of the Windows TunnelPathWatch. The change callbacks of
// NotifyIpInterfaceChange, NotifyRouteChange2 and NotifyUnicastIpAddressChange
// (tunnel_path_watch_win32.cpp) read the few fields of their rows and hand
// them to the functions here, which make PathEvents of them; the events go
// through a QueuedPathWatch from the OS's callback threads to the task that
// waits. After any change that could touch a route, the watch looks the
// routes up again (GetBestRoute2 for the relay, the forwarding table for
// the split routes) and judges what it found, so that only our own routes
// count. Built and tested on every platform.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/tunnel_path_watch.h"
#include "util/watch.h"

namespace quorvel::platform::windows {

// MIB_NOTIFICATION_TYPE.
enum class MibNotification : int { Parameter = 0, AddInstance = 1, DeleteInstance = 2, Initial = 3 };

// AF_INET as an ADDRESS_FAMILY.
inline constexpr std::uint16_t kFamilyInet = 2;

// An IPv4 interface deleted: Windows takes the IP interface away both from
// an adapter that is removed and from one that is disabled; the adapter's
// LUID still resolving (`adapter_present`) tells the two apart. Parameter
// changes, additions and IPv6 interfaces are no event.
std::optional<PathEvent> interface_change_event(MibNotification type, std::uint16_t family, std::uint32_t index,
                                                bool adapter_present);

// An IPv4 route deleted from the forwarding table, with its next hop,
// metric and protocol as far as the row carries them.
std::optional<PathEvent> route_change_event(MibNotification type, std::uint16_t family, std::uint32_t index,
                                            std::array<std::uint8_t, 4> prefix, std::uint8_t prefix_length,
                                            std::optional<boost::asio::ip::address_v4> gateway = std::nullopt,
                                            std::uint32_t metric = 0, std::uint32_t protocol = 0);

// An IPv4 unicast address deleted from an interface.
std::optional<PathEvent> address_change_event(MibNotification type, std::uint16_t family, std::uint32_t index,
                                              std::array<std::uint8_t, 4> address);

// A TunnelPathWatch fed from other threads: push() from the OS's callbacks,
// next_loss() on the runtime.
class QueuedPathWatch : public TunnelPathWatch {
 public:
  // The routes of the path as the OS has them now.
  using LookUp = std::function<PathState(const TunnelPath&)>;

  // Without `look_up` a route deletion is judged from its row alone.
  explicit QueuedPathWatch(const TunnelPath& path, LookUp look_up = nullptr)
      : path_(path), look_up_(std::move(look_up)) {}

  // Any thread.
  void push(const PathEvent& event);
  boost::asio::awaitable<std::optional<PathLoss>> next_loss() override;

 private:
  TunnelPath path_;
  LookUp look_up_;
  std::mutex mutex_;
  std::deque<PathEvent> events_;
  std::shared_ptr<Watch<std::uint64_t>> pushed_ = std::make_shared<Watch<std::uint64_t>>(0);
};

}  // namespace quorvel::platform::windows
