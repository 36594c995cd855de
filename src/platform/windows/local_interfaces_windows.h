// The portable half of the Windows interface listing: GetAdaptersAddresses
// is walked by local_interfaces_win32.cpp into AdapterRecords, and these
// functions decide what becomes a LocalInterface and how large the buffer
// of the next call must be. Built and tested on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/local_interfaces.h"

namespace quorvel::platform::windows {

// One adapter as GetAdaptersAddresses gives it, already out of its linked lists.
struct AdapterRecord {
  std::u16string friendly_name;
  std::uint32_t if_index = 0;
  bool oper_up = false;
  bool loopback = false;  // IfType IF_TYPE_SOFTWARE_LOOPBACK
  std::vector<boost::asio::ip::address> unicast;  // in the adapter's order
};

// One entry per unicast address of each adapter that is up and not
// loopback, in adapter order. Names that are not valid UTF-16 keep their
// valid part with U+FFFD in place of a broken unit.
std::vector<LocalInterface> interfaces_from_adapters(const std::vector<AdapterRecord>& adapters);

// GetAdaptersAddresses is called with a buffer of 15 KB first; on
// ERROR_BUFFER_OVERFLOW it reports the size it needs and is called again
// with that size, at most three attempts in all (adapters may appear
// between calls). The next buffer size, or nullopt when it is time to give up.
inline constexpr std::size_t kFirstAdapterBuffer = 15 * 1024;
inline constexpr int kAdapterAttempts = 3;
std::optional<std::size_t> next_adapter_buffer(int attempts_made, std::size_t size_reported);

std::string utf16_to_utf8(const std::u16string& text);

}  // namespace quorvel::platform::windows
