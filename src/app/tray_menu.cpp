#include "app/tray_menu.h"

#include <string>

namespace quorvel::app {
namespace {

void show_main_window(AppHandle& app) {
  if (!app.has_window(kMainWindowLabel)) return;
  (void)app.show_window(kMainWindowLabel);
  (void)app.focus_window(kMainWindowLabel);
}

}  // namespace

const std::vector<TrayMenuItem>& tray_menu_items() {
  static const std::vector<TrayMenuItem> items = {
      {"show", "Show Window"},
      {"connect", "Connect"},
      {"disconnect", "Disconnect"},
      {"quit", "Quit"},
  };
  return items;
}

Status build_tray(AppHandle& app) {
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
    app.emit("tray-connect", "null");
  } else if (item_id == "disconnect") {
    app.emit("tray-disconnect", "null");
  }
}

void on_tray_icon_event(AppHandle& app, const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::DoubleClick) show_main_window(app);
}

}  // namespace quorvel::app
