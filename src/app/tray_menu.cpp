/*
 * Builds the tray icon with a fixed four-item menu and handles its events. A menu id goes to the
 * handler the caller gives, or by default to on_tray_menu_event. That handler shows the main
 * window, asks the app to exit with 0, or emits tray-connect or tray-disconnect to the page. It
 * also maps a connection state to the tooltip text, and reads a state announcement's JSON back
 * into a state.
 */
#include "app/tray_menu.h"

#include <nlohmann/json.hpp>

#include <string>

namespace quorvel::app {
namespace {

using Kind = tunnel::ConnectionState::Kind;

// Does nothing when the main window does not exist; the results of show and focus are ignored.
void show_main_window(AppHandle& app) {
  if (!app.has_window(kMainWindowLabel)) return;
  (void)app.show_window(kMainWindowLabel);
  (void)app.focus_window(kMainWindowLabel);
}

}  // namespace

const std::vector<TrayMenuItem>& tray_menu_items() {
  // Built once on first call, so the returned reference stays valid.
  static const std::vector<TrayMenuItem> items = {
      {"show", "Show Window"},
      {"connect", "Connect"},
      {"disconnect", "Disconnect"},
      {"quit", "Quit"},
  };
  return items;
}

Status build_tray(AppHandle& app) {
  // The default handler routes each item to on_tray_menu_event on the same app.
  return build_tray(app, [&app](std::string_view id) { on_tray_menu_event(app, id); });
}

Status build_tray(AppHandle& app, TrayMenuHandler on_item) {
  TrayIconSpec spec{std::string(kTrayTooltip), tray_menu_items()};
  return app.add_tray_icon(spec, std::move(on_item),
                           [&app](const TrayIconEvent& event) { on_tray_icon_event(app, event); });
}

void on_tray_menu_event(AppHandle& app, std::string_view item_id) {
  if (item_id == "show") {
    show_main_window(app);
  } else if (item_id == "quit") {
    app.request_exit(0);
  } else if (item_id == "connect") {
    // Both events carry a JSON null payload.
    app.emit("tray-connect", "null");
  } else if (item_id == "disconnect") {
    app.emit("tray-disconnect", "null");
  }
}

std::string tray_tooltip(Kind state, std::string_view city) {
  switch (state) {
    case Kind::Connected:
      // An empty or "unknown" city gives the plain Connected text.
      if (city.empty() || city == "unknown") return "Quorvel - Connected";
      return "Quorvel - Connected to " + std::string(city);
    case Kind::Connecting: return "Quorvel - Connecting\u2026";
    case Kind::Reconnecting: return "Quorvel - Reconnecting\u2026";
    case Kind::Disconnecting: return "Quorvel - Disconnecting\u2026";
    case Kind::Disconnected: return "Quorvel - Disconnected";
    case Kind::Error: return "Quorvel - Error";
  }
  // Reached only for a value outside the enum's named kinds.
  return std::string(kTrayTooltip);
}

std::optional<Kind> announced_state(std::string_view payload_json) {
  // Parses without exceptions: bad JSON yields a discarded value, which is neither object nor
  // string, so the result is nullopt.
  const auto value = nlohmann::json::parse(payload_json, nullptr, false);
  // An object whose only key is error, e.g. {"error":"x"}, means Error; an object with any other
  // key gives nullopt.
  if (value.is_object() && value.size() == 1 && value.contains("error")) return Kind::Error;
  if (!value.is_string()) return std::nullopt;
  const auto& name = value.get_ref<const std::string&>();
  if (name == "disconnected") return Kind::Disconnected;
  if (name == "connecting") return Kind::Connecting;
  if (name == "connected") return Kind::Connected;
  if (name == "disconnecting") return Kind::Disconnecting;
  if (name == "reconnecting") return Kind::Reconnecting;
  return std::nullopt;
}

void on_tray_icon_event(AppHandle& app, const TrayIconEvent& event) {
  // Only a double click acts; it shows and focuses the main window.
  if (event.kind == TrayIconEvent::Kind::DoubleClick) show_main_window(app);
}

}  // namespace quorvel::app
