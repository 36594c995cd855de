/*
 * Holds the platform-independent decisions of the Windows interface listing: which adapter records
 * become LocalInterface entries, how their UTF-16 names become UTF-8, and what size the next
 * GetAdaptersAddresses buffer gets.
 */
#include "platform/windows/local_interfaces_windows.h"

namespace quorvel::platform::windows {

std::string utf16_to_utf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  auto put = [&](char32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | cp >> 6));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | cp >> 12));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | cp >> 18));
      out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    // A high surrogate followed by a low one forms one code point. For example, D83D DCF6 gives
    // 0x10000 + (0x3D << 10) + 0xF6 = 0x1F4F6, which is written as four bytes.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      put(0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  return out;
}

std::vector<LocalInterface> interfaces_from_adapters(const std::vector<AdapterRecord>& adapters) {
  std::vector<LocalInterface> out;
  for (const AdapterRecord& adapter : adapters) {
    if (!adapter.oper_up || adapter.loopback) continue;
    const std::string name = utf16_to_utf8(adapter.friendly_name);
    for (const auto& address : adapter.unicast) out.push_back(LocalInterface{name, adapter.if_index, address});
  }
  return out;
}

std::optional<std::size_t> next_adapter_buffer(int attempts_made, std::size_t size_reported) {
  // Gives up once the allowed attempts are used or the reported size is zero; otherwise the retry
  // uses exactly the reported size.
  if (attempts_made >= kAdapterAttempts || size_reported == 0) return std::nullopt;
  return size_reported;
}

}  // namespace quorvel::platform::windows
