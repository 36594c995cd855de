// The notification-area icon's tooltip on Windows: the tray's text (the
// connection state, app/tray_menu.h) handed to the shell's icon with
// Shell_NotifyIconW(NIM_MODIFY) and NIF_TIP | NIF_SHOWTIP. The icon keeps at
// most 127 UTF-16 units of tooltip (szTip is 128 with its terminator); a
// longer text is cut at a character's boundary, never inside a surrogate
// pair, so the tooltip never ends in half a character. Kept apart from the
// Win32 call (notify_icon_win32.cpp) so it is tested with a recording
// NotifyIconApi here.
//
//   NotificationAreaTooltip tip(make_notify_icon_api(), window_handle, icon_id);
//   Status shown = tip.set("Quorvel - Connected to New York");   // one NIM_MODIFY
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quorvel::platform::windows {

inline constexpr unsigned kNifTip = 0x00000004;       // NIF_TIP
inline constexpr unsigned kNifShowTip = 0x00000080;   // NIF_SHOWTIP
inline constexpr std::size_t kMaxTipUnits = 127;      // szTip[128], less its terminator

// What one NIM_MODIFY of the tooltip carries.
struct NotifyIconTip {
  std::uintptr_t window = 0;  // the icon's owner window (HWND)
  unsigned id = 0;            // the icon's uID
  unsigned flags = 0;         // uFlags
  std::u16string tip;         // szTip, without its terminator
  bool operator==(const NotifyIconTip&) const = default;
};

class NotifyIconApi {
 public:
  virtual ~NotifyIconApi() = default;
  // Shell_NotifyIconW(NIM_MODIFY, ...); nullopt on success, else the
  // failure's text.
  virtual std::optional<std::string> modify(const NotifyIconTip& tip) = 0;
};

// The Win32 one (Windows builds only).
std::unique_ptr<NotifyIconApi> make_notify_icon_api();

// `text` as szTip takes it: UTF-16, at most kMaxTipUnits units, cut at a
// character's boundary; nullopt when `text` is not UTF-8.
std::optional<std::u16string> tooltip_units(std::string_view text);

class NotificationAreaTooltip {
 public:
  NotificationAreaTooltip(std::unique_ptr<NotifyIconApi> api, std::uintptr_t window, unsigned id)
      : api_(std::move(api)), window_(window), id_(id) {}
  // One NIM_MODIFY with the text; the shell's refusal as AppError::other
  // ("Failed to set the tray tooltip: <text>").
  Status set(std::string_view text);

 private:
  std::unique_ptr<NotifyIconApi> api_;
  std::uintptr_t window_;
  unsigned id_;
};

}  // namespace quorvel::platform::windows
