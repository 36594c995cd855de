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

struct ForwardRowStart {
  std::uint64_t interface_luid;
  std::uint32_t interface_index;
  SocketAddressInet destination;
  std::uint8_t prefix_length;
};
static_assert(offsetof(ForwardRowStart, interface_index) == 8);
static_assert(offsetof(ForwardRowStart, destination) == 12);
static_assert(offsetof(ForwardRowStart, prefix_length) == 40);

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
__declspec(dllimport) unsigned long __stdcall ConvertInterfaceLuidToIndex(const std::uint64_t* luid,
                                                                          unsigned long* index);
__declspec(dllimport) unsigned long __stdcall ConvertInterfaceAliasToLuid(const wchar_t* alias, std::uint64_t* luid);
}

namespace quorvel::platform {

namespace {

constexpr unsigned long kNoError = 0;

std::array<std::uint8_t, 4> ipv4_bytes(const SocketAddressInet& address) {
  std::array<std::uint8_t, 4> out{};
  std::memcpy(out.data(), address.ipv4.address, 4);
  return out;
}

class WindowsTunnelPathWatch final : public windows::QueuedPathWatch {
 public:
  explicit WindowsTunnelPathWatch(const TunnelPath& path) : QueuedPathWatch(path) {}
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
                                        row->interface_index, ipv4_bytes(row->destination), row->prefix_length)) {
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
