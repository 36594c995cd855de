// Shell_NotifyIconW behind NotificationAreaTooltip.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>

#include "platform/windows/notify_icon_windows.h"
#include "platform/windows/win32_text.h"

namespace quorvel::platform::windows {
namespace {

// The header's flag values must equal the SDK's, so the flags NotificationAreaTooltip::set builds
// pass straight into uFlags; a mismatch stops the build.
static_assert(kNifTip == NIF_TIP);
static_assert(kNifShowTip == NIF_SHOWTIP);
// szTip must hold exactly kMaxTipUnits units plus a terminator, which keeps the write to szTip[n]
// in bounds for any n this code reaches.
static_assert(kMaxTipUnits + 1 == sizeof(NOTIFYICONDATAW::szTip) / sizeof(wchar_t));

class Win32NotifyIconApi final : public NotifyIconApi {
 public:
  std::optional<std::string> modify(const NotifyIconTip& tip) override {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = reinterpret_cast<HWND>(tip.window);
    data.uID = tip.id;
    data.uFlags = tip.flags;
    // The min only matters for a tip not built by tooltip_units, which already keeps at most
    // kMaxTipUnits units.
    const std::size_t n = std::min(tip.tip.size(), kMaxTipUnits);
    std::copy_n(tip.tip.begin(), n, data.szTip);
    data.szTip[n] = L'\0';
    if (!::Shell_NotifyIconW(NIM_MODIFY, &data)) return "the shell refused the change (" + os_text(::GetLastError()) + ")";
    return std::nullopt;
  }
};

}  // namespace

std::unique_ptr<NotifyIconApi> make_notify_icon_api() { return std::make_unique<Win32NotifyIconApi>(); }

}  // namespace quorvel::platform::windows
