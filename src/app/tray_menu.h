// The tray icon's menu, its two handlers and its tooltip. The menu only
// brings the main window forward, tells the page to run its connect or
// disconnect flow, or ends the program; it calls no command and touches no
// shared object. The tooltip says where the connection stands, in the words
// below, for every state the page is told (the core follows its own
// "connection-state-changed" announcements with it).
//
//   Status built = build_tray(app);          // in the set-up step
//   on_tray_menu_event(app, "connect");      // emits "tray-connect"
//   app.set_tray_tooltip(tray_tooltip(Kind::Connected, "Oslo"));  // "Quorvel - Connected to Oslo"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "tunnel/connection_records.h"
#include "util/result.h"

namespace quorvel::app {

// The tooltip at start-up, before any state was announced.
inline constexpr std::string_view kTrayTooltip = "Quorvel - Disconnected";
inline constexpr std::string_view kMainWindowLabel = "main";

// The tooltip for a state: "Quorvel - Connected to <city>" ("Quorvel -
// Connected" without a city, or with the directory's "unknown"),
// "Quorvel - Connecting…", "Quorvel - Reconnecting…" (the relay stopped
// answering; the tunnel is still up), "Quorvel - Disconnecting…",
// "Quorvel - Disconnected" and "Quorvel - Error".
std::string tray_tooltip(tunnel::ConnectionState::Kind state, std::string_view city = {});
// The state of a "connection-state-changed" payload as the page reads it
// ("connected", {"error":{"message":...}}); nullopt for anything else.
std::optional<tunnel::ConnectionState::Kind> announced_state(std::string_view payload_json);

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
