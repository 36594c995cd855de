// The tray icon's menu and its two handlers. The menu only brings the main
// window forward, tells the page to run its connect or disconnect flow, or
// ends the program; it calls no command and touches no shared object.
//
//   Status built = build_tray(app);          // in the set-up step
//   on_tray_menu_event(app, "connect");      // emits "tray-connect"
#pragma once

#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "util/result.h"

namespace quorvel::app {

inline constexpr std::string_view kTrayTooltip = "Quorvel - Disconnected";
inline constexpr std::string_view kMainWindowLabel = "main";

// "show" "Show Window", "connect" "Connect", "disconnect" "Disconnect",
// "quit" "Quit": enabled, no accelerators.
const std::vector<TrayMenuItem>& tray_menu_items();

// Adds the tray icon with the menu, the tooltip and the two handlers below.
// The shell's error is returned unchanged.
Status build_tray(AppHandle& app);
// The same with the menu's items handed to `on_item` (the core, which then
// runs on_tray_menu_event).
Status build_tray(AppHandle& app, TrayMenuHandler on_item);

// By exact item id; unknown ids do nothing.
void on_tray_menu_event(AppHandle& app, std::string_view item_id);

// A double click with any button shows and focuses the main window; every
// other icon event is left to the shell.
void on_tray_icon_event(AppHandle& app, const TrayIconEvent& event);

}  // namespace quorvel::app
