// StatusNotifierItem: a tray icon without a menu, exported on the session
// bus in the status-notifier protocol (org.kde.StatusNotifierItem) and
// registered with the desktop's watcher, again each time a watcher appears.
// It carries its image as pixels (IconPixmap), a tooltip title and nothing
// to click: activation and the context menu do nothing, and its Menu is the
// protocol's "/NO_DBUSMENU". This is the configuration's own tray icon; the
// icon with the menu is an AppIndicator (see gtk_shell.cpp).
//
//   auto item = StatusNotifierItem::create(connection, "main", "Quorvel", context.tray_icon);
//   // lives until the shell ends; destroying it takes it off the bus
//
// Main thread only (its D-Bus handlers run on the default main context).
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

#include "app/app_config.h"
#include "util/result.h"

namespace quorvel::shell {

class StatusNotifierItem {
 public:
  // Exports the item at an object path of its own on `connection`.
  static Result<std::unique_ptr<StatusNotifierItem>> create(GDBusConnection* connection, std::string id,
                                                            std::string tooltip, const app::RgbaImage& image);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  const std::string& object_path() const { return path_; }

 private:
  StatusNotifierItem() = default;
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError**, gpointer data);
  static void on_watcher_appeared(GDBusConnection* connection, const gchar* name, const gchar* owner, gpointer data);

  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  guint watch_ = 0;
  std::string id_;
  std::string tooltip_;
  std::string path_;
  GVariant* pixmaps_ = nullptr;  // a(iiay), floating reference sunk
};

// The image as the protocol's pixmap list: one entry of ARGB32 pixels in
// network byte order (RGBA input, 4 bytes a pixel).
GVariant* status_notifier_pixmaps(const app::RgbaImage& image);

}  // namespace quorvel::shell
