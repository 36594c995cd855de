/*
 * Converts tray text into the UTF-16 tooltip the shell takes and sends it through the injected
 * NotifyIconApi: tooltip_units converts and cuts, then set turns bad text or a refusal into an
 * AppError, so invalid UTF-8 never reaches the API.
 */
#include "platform/windows/notify_icon_windows.h"

#include "platform/windows/credential_store_windows.h"

namespace quorvel::platform::windows {

std::optional<std::u16string> tooltip_units(std::string_view text) {
  auto units = utf8_to_utf16(text);
  if (!units) return std::nullopt;
  if (units->size() > kMaxTipUnits) {
    std::size_t keep = kMaxTipUnits;
    // A high surrogate left last would stand without its pair.
    const char16_t last = (*units)[keep - 1];
    // With 126 ASCII units followed by a pair, units[126] is the pair's high half, so keep falls
    // to 126.
    if (last >= 0xD800 && last <= 0xDBFF) --keep;
    units->resize(keep);
  }
  return units;
}

Status NotificationAreaTooltip::set(std::string_view text) {
  auto units = tooltip_units(text);
  if (!units) return AppError::other("Failed to set the tray tooltip: the text is not valid UTF-8");
  const NotifyIconTip tip{.window = window_, .id = id_, .flags = kNifTip | kNifShowTip, .tip = std::move(*units)};
  if (auto refused = api_->modify(tip)) return AppError::other("Failed to set the tray tooltip: " + *refused);
  return ok();
}

}  // namespace quorvel::platform::windows
