// GetAdaptersAddresses walked into AdapterRecords; the decisions are in
// local_interfaces_windows.cpp.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "platform/local_interfaces.h"
#include "platform/windows/local_interfaces_windows.h"
#include "platform/windows/win32_text.h"

namespace quorvel::platform {

namespace asio = boost::asio;

namespace {

// Converts one socket address to an asio address. IPv4 is read from network order with ntohl, and
// IPv6 bytes are copied with the scope id kept. A null pointer or any other family gives nullopt,
// so the caller skips it.
std::optional<asio::ip::address> to_address(const SOCKET_ADDRESS& socket_address) {
  const sockaddr* sa = socket_address.lpSockaddr;
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
    return asio::ip::address_v6(bytes, in6->sin6_scope_id);
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<LocalInterface>> list_local_interfaces() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  std::size_t size = windows::kFirstAdapterBuffer;
  std::vector<unsigned char> buffer;
  // Calls GetAdaptersAddresses until the buffer is big enough. ERROR_BUFFER_OVERFLOW writes the
  // needed size into length, and next_adapter_buffer decides whether to retry with that size or
  // give up with the OS error text.
  for (int attempt = 1;; ++attempt) {
    buffer.assign(size, 0);
    ULONG length = static_cast<ULONG>(buffer.size());
    ULONG rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                      reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &length);
    if (rc == ERROR_SUCCESS) break;
    // ERROR_NO_DATA means no adapter matched, which is an empty list rather than an error.
    if (rc == ERROR_NO_DATA) return std::vector<LocalInterface>{};
    if (rc != ERROR_BUFFER_OVERFLOW) return AppError::network(windows::os_text(rc));
    auto next = windows::next_adapter_buffer(attempt, length);
    if (!next) return AppError::network(windows::os_text(rc));
    size = *next;
  }
  std::vector<windows::AdapterRecord> adapters;
  // The adapter list points into buffer, so buffer must outlive this loop. Each adapter's wide
  // name, index, up state, loopback type and convertible unicast addresses are copied into a
  // record.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    windows::AdapterRecord record;
    if (a->FriendlyName != nullptr) {
      const std::wstring wide(a->FriendlyName);
      record.friendly_name.assign(wide.begin(), wide.end());
    }
    record.if_index = a->IfIndex;
    record.oper_up = a->OperStatus == IfOperStatusUp;
    record.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (auto address = to_address(u->Address)) record.unicast.push_back(*address);
    }
    adapters.push_back(std::move(record));
  }
  return windows::interfaces_from_adapters(adapters);
}

}  // namespace quorvel::platform
