// TunnelPathWatch on the IP Helper change notifications: IPv4 interface,
// route and unicast address changes, each callback reading the few leading
// fields of its row and pushing the event into a QueuedPathWatch. The
// callbacks run on a thread of the OS; CancelMibChangeNotify2 waits for a
// callback in progress, so none outlives the watch. The decisions are in
// tunnel_path_watch_windows.cpp.
//
// The rows are declared here only as far as they are read: each begins
// with the fields below, laid out as the IP Helper API documents them for
// x64 (NET_LUID is 8-byte aligned, SOCKADDR_INET is 28 bytes at 4).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "platform/tunnel_path_watch.h"
#include "platform/windows/tunnel_path_watch_windows.h"

namespace quorvel::platform {

namespace {

union SocketAddressInet {
  struct {
    std::uint16_t family;
    std::uint16_t port;
    std::uint8_t address[4];
    std::uint8_t zero[8];
  } ipv4;
  std::uint8_t storage[28];
};
static_assert(sizeof(SocketAddressInet) == 28);

struct IpInterfaceRowStart {
  std::uint16_t family;
  std::uint64_t interface_luid;
  std::uint32_t interface_index;
};
static_assert(offsetof(IpInterfaceRowStart, interface_luid) == 8);
static_assert(offsetof(IpInterfaceRowStart, interface_index) == 16);

// MIB_IPFORWARD_ROW2 whole: GetBestRoute2 writes one, GetIpForwardEntry2
// fills one named by its interface, prefix and next hop.
struct ForwardRowStart {
  std::uint64_t interface_luid;
  std::uint32_t interface_index;
  SocketAddressInet destination;
  std::uint8_t prefix_length;
  std::uint8_t padding1[3];
  SocketAddressInet next_hop;
  std::uint8_t site_prefix_length;
  std::uint8_t padding2[3];
  std::uint32_t valid_lifetime;
  std::uint32_t preferred_lifetime;
  std::uint32_t metric;
  std::uint32_t protocol;
  std::uint8_t flags[4];  // Loopback, AutoconfigureAddress, Publish, Immortal
  std::uint32_t age;
  std::uint32_t origin;
};
static_assert(offsetof(ForwardRowStart, interface_index) == 8);
static_assert(offsetof(ForwardRowStart, destination) == 12);
static_assert(offsetof(ForwardRowStart, prefix_length) == 40);
static_assert(offsetof(ForwardRowStart, next_hop) == 44);
static_assert(offsetof(ForwardRowStart, metric) == 84);
static_assert(offsetof(ForwardRowStart, protocol) == 88);
static_assert(sizeof(ForwardRowStart) == 104);

struct UnicastAddressRowStart {
  SocketAddressInet address;
  std::uint64_t interface_luid;
  std::uint32_t interface_index;
};
static_assert(offsetof(UnicastAddressRowStart, interface_luid) == 32);
static_assert(offsetof(UnicastAddressRowStart, interface_index) == 40);

using InterfaceCallback = void(__stdcall*)(void* context, IpInterfaceRowStart* row, int type);
using RouteCallback = void(__stdcall*)(void* context, ForwardRowStart* row, int type);
using AddressCallback = void(__stdcall*)(void* context, UnicastAddressRowStart* row, int type);

}  // namespace

}  // namespace quorvel::platform

extern "C" {
__declspec(dllimport) unsigned long __stdcall NotifyIpInterfaceChange(std::uint16_t family,
                                                                      quorvel::platform::InterfaceCallback callback,
                                                                      void* context, unsigned char initial,
                                                                      void** handle);
__declspec(dllimport) unsigned long __stdcall NotifyRouteChange2(std::uint16_t family,
                                                                 quorvel::platform::RouteCallback callback,
                                                                 void* context, unsigned char initial, void** handle);
__declspec(dllimport) unsigned long __stdcall NotifyUnicastIpAddressChange(std::uint16_t family,
                                                                           quorvel::platform::AddressCallback callback,
                                                                           void* context, unsigned char initial,
                                                                           void** handle);
__declspec(dllimport) unsigned long __stdcall CancelMibChangeNotify2(void* handle);
__declspec(dllimport) unsigned long __stdcall GetBestRoute2(std::uint64_t* luid, unsigned long index,
                                                            const quorvel::platform::SocketAddressInet* source,
                                                            const quorvel::platform::SocketAddressInet* destination,
                                                            unsigned long sort_options,
                                                            quorvel::platform::ForwardRowStart* best_route,
                                                            quorvel::platform::SocketAddressInet* best_source);
__declspec(dllimport) unsigned long __stdcall GetIpForwardEntry2(quorvel::platform::ForwardRowStart* row);
__declspec(dllimport) unsigned long __stdcall ConvertInterfaceLuidToIndex(const std::uint64_t* luid,
                                                                          unsigned long* index);
__declspec(dllimport) unsigned long __stdcall ConvertInterfaceAliasToLuid(const wchar_t* alias, std::uint64_t* luid);
}

namespace quorvel::platform {

namespace {

constexpr unsigned long kNoError = 0;
constexpr unsigned long kErrorFileNotFound = 2;  // ERROR_FILE_NOT_FOUND: no such interface
constexpr unsigned long kErrorNotFound = 1168;   // ERROR_NOT_FOUND: no such row
// MIB_IPPROTO_NETMGMT: the protocol of routes made with `route add`.
constexpr std::uint32_t kRouteAddProtocol = 3;

std::array<std::uint8_t, 4> ipv4_bytes(const SocketAddressInet& address) {
  std::array<std::uint8_t, 4> out{};
  std::memcpy(out.data(), address.ipv4.address, 4);
  return out;
}

std::optional<boost::asio::ip::address_v4> gateway_of(const SocketAddressInet& next_hop) {
  const boost::asio::ip::address_v4 address(ipv4_bytes(next_hop));
  if (next_hop.ipv4.family != windows::kFamilyInet || address.is_unspecified()) return std::nullopt;
  return address;
}

SocketAddressInet inet(boost::asio::ip::address_v4 address) {
  SocketAddressInet out{};
  out.ipv4.family = windows::kFamilyInet;
  const auto bytes = address.to_bytes();
  std::memcpy(out.ipv4.address, bytes.data(), 4);
  return out;
}

// GetBestRoute2 for the tunnel socket's datagrams: from `source` when given.
unsigned long best_route2(const std::optional<boost::asio::ip::address_v4>& source,
                          boost::asio::ip::address_v4 destination, RouteHop& hop) {
  const SocketAddressInet to = inet(destination);
  SocketAddressInet from{};
  if (source) from = inet(*source);
  ForwardRowStart best{};
  SocketAddressInet chosen{};
  const unsigned long rc = GetBestRoute2(nullptr, 0, source ? &from : nullptr, &to, 0, &best, &chosen);
  if (rc == kNoError) hop = RouteHop{.interface_index = best.interface_index, .gateway = gateway_of(best.next_hop)};
  return rc;
}

// The route Windows takes to the relay now, for the tunnel's socket.
windows::RelayLook route_to(const TunnelPath& path) { return windows::relay_route_by(path, &best_route2); }

// Whether our split route to `prefix`/1 is on the adapter: the one row of
// that prefix on that interface, asked for by name. route.exe makes a
// route whose gateway is the adapter's own address on-link, so both next
// hops are asked. Only "no such row" (or no such interface) counts against
// it; an answer that tells nothing says nothing against it.
bool has_split_route(const TunnelPath& path, boost::asio::ip::address_v4 prefix) {
  bool told_absent = true;
  for (const auto& next_hop : {boost::asio::ip::address_v4::any(), path.adapter_address}) {
    ForwardRowStart row{};
    row.interface_index = path.adapter_index;
    row.destination = inet(prefix);
    row.prefix_length = 1;
    row.next_hop = inet(next_hop);
    const unsigned long rc = GetIpForwardEntry2(&row);
    if (rc == kNoError && row.metric == kSplitRouteMetric && row.protocol == path.route_protocol) return true;
    if (rc != kNoError && rc != kErrorNotFound && rc != kErrorFileNotFound) told_absent = false;
  }
  return !told_absent;
}

// The path's routes as Windows has them now: the relay's, and when asked
// whether both of our split routes (on the adapter, metric 5, made by
// `route add`) are there.
PathState path_state_now(const TunnelPath& path, const Recheck& recheck) {
  PathState state;
  if (path.channel_flows) {
    windows::channel_routes_by(path, &best_route2, state);
  } else {
    const windows::RelayLook relay = route_to(path);
    state.relay_route = relay.route;
    state.relay_unasked = relay.unasked;
  }
  if (recheck.split_routes) {
    state.split_routes = has_split_route(path, boost::asio::ip::address_v4::any()) &&
                         has_split_route(path, boost::asio::ip::make_address_v4("128.0.0.0"));
  }
  return state;
}

TunnelPath watched_path(TunnelPath path) {
  path.route_protocol = kRouteAddProtocol;
  // Looked up before the routes are made, as the host route is pinned to
  // the same answer.
  if (!path.relay_hop && !path.channel_flows) path.relay_hop = route_to(path).route;
  return path;
}

class WindowsTunnelPathWatch final : public windows::QueuedPathWatch {
 public:
  explicit WindowsTunnelPathWatch(const TunnelPath& path) : QueuedPathWatch(watched_path(path), &path_state_now) {}
  ~WindowsTunnelPathWatch() override {
    for (void* handle : {interfaces_, routes_, addresses_}) {
      if (handle != nullptr) CancelMibChangeNotify2(handle);
    }
  }

  Status subscribe() {
    if (auto rc = NotifyIpInterfaceChange(windows::kFamilyInet, &on_interface, this, 0, &interfaces_); rc != kNoError)
      return AppError::tunnel("NotifyIpInterfaceChange failed: " + std::to_string(rc));
    if (auto rc = NotifyRouteChange2(windows::kFamilyInet, &on_route, this, 0, &routes_); rc != kNoError)
      return AppError::tunnel("NotifyRouteChange2 failed: " + std::to_string(rc));
    if (auto rc = NotifyUnicastIpAddressChange(windows::kFamilyInet, &on_address, this, 0, &addresses_); rc != kNoError)
      return AppError::tunnel("NotifyUnicastIpAddressChange failed: " + std::to_string(rc));
    return ok();
  }

 private:
  static void __stdcall on_interface(void* context, IpInterfaceRowStart* row, int type) {
    if (row == nullptr) return;
    unsigned long index = 0;
    const bool present = ConvertInterfaceLuidToIndex(&row->interface_luid, &index) == kNoError;
    if (auto event = windows::interface_change_event(static_cast<windows::MibNotification>(type), row->family,
                                                     row->interface_index, present)) {
      static_cast<WindowsTunnelPathWatch*>(context)->push(*event);
    }
  }
  static void __stdcall on_route(void* context, ForwardRowStart* row, int type) {
    if (row == nullptr) return;
    if (auto event =
            windows::route_change_event(static_cast<windows::MibNotification>(type), row->destination.ipv4.family,
                                        row->interface_index, ipv4_bytes(row->destination), row->prefix_length,
                                        gateway_of(row->next_hop), row->metric, row->protocol)) {
      static_cast<WindowsTunnelPathWatch*>(context)->push(*event);
    }
  }
  static void __stdcall on_address(void* context, UnicastAddressRowStart* row, int type) {
    if (row == nullptr) return;
    if (auto event =
            windows::address_change_event(static_cast<windows::MibNotification>(type), row->address.ipv4.family,
                                          row->interface_index, ipv4_bytes(row->address))) {
      static_cast<WindowsTunnelPathWatch*>(context)->push(*event);
    }
  }

  void* interfaces_ = nullptr;
  void* routes_ = nullptr;
  void* addresses_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<TunnelPathWatch>> watch_tunnel_path(const boost::asio::any_io_executor&,
                                                           const TunnelPath& path) {
  auto watch = std::make_unique<WindowsTunnelPathWatch>(path);
  if (Status subscribed = watch->subscribe(); !subscribed) return subscribed.error();
  return std::unique_ptr<TunnelPathWatch>(std::move(watch));
}

std::optional<std::uint32_t> interface_index_of(const std::string& name) {
  const std::wstring alias(name.begin(), name.end());
  std::uint64_t luid = 0;
  if (ConvertInterfaceAliasToLuid(alias.c_str(), &luid) != kNoError) return std::nullopt;
  unsigned long index = 0;
  if (ConvertInterfaceLuidToIndex(&luid, &index) != kNoError || index == 0) return std::nullopt;
  return static_cast<std::uint32_t>(index);
}

}  // namespace quorvel::platform
