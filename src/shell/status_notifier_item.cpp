/*
 * Exports a menu-less tray icon on a D-Bus connection and keeps the status-notifier watcher aware
 * of it. create takes a connection reference, builds an object path from the id and converts the
 * RGBA image once into the protocol's ARGB pixmap list. It then parses the interface XML and
 * registers the object with two static handlers, which reach the item through the user-data
 * pointer. Finally it watches the watcher's bus name and registers the item's path each time that
 * name appears. The destructor undoes these steps in reverse order.
 */
#include "shell/status_notifier_item.h"

#include <string_view>
#include <vector>

#include "util/log.h"

namespace quorvel::shell {
namespace {

const log::Logger kLog{"quorvel_client_lib::shell"};

// The watcher's bus name is also passed as the interface name in the registration call below.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// The protocol's way of saying that an item has no menu.
constexpr const char* kNoMenu = "/NO_DBUSMENU";

// Parsed once per item in create; the registration uses interfaces[0], this interface. Every
// property is read-only, matching a vtable without a property setter.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// A new floating a(iiay) array with no entries. It serves the empty pixmap properties and stands
// in for an image that fails the size check.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// D-Bus object paths allow only [A-Za-z0-9_] in an element.
std::string path_element(std::string_view id) {
  // Each byte outside the allowed set becomes '_', so "main-1" gives "main_1". An empty id gives
  // "_", because an element may not be empty.
  std::string element;
  for (char c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    element += plain ? c : '_';
  }
  return element.empty() ? "_" : element;
}

}  // namespace

GVariant* status_notifier_pixmaps(const app::RgbaImage& image) {
  // Computed in size_t so that width times height does not overflow int. Non-positive sizes are
  // rejected by the next check before the count is used.
  const std::size_t count = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
  // A non-positive size, or a pixel buffer that is not exactly 4 bytes per pixel, gives an empty
  // list instead of an error. For example, a 2x2 image needs exactly 16 bytes.
  if (image.width <= 0 || image.height <= 0 || image.pixels.size() != count * 4) return empty_pixmaps();
  std::vector<guint8> argb(image.pixels.size());
  // Rotates each RGBA pixel to ARGB: byte 3 (alpha) moves to the front and R, G, B move one place
  // right. For example, 10,20,30,255 becomes 255,10,20,30.
  for (std::size_t i = 0; i < argb.size(); i += 4) {
    argb[i] = image.pixels[i + 3];
    argb[i + 1] = image.pixels[i];
    argb[i + 2] = image.pixels[i + 1];
    argb[i + 3] = image.pixels[i + 2];
  }
  // g_variant_new_fixed_array copies the bytes, so the local vector may be freed afterwards. The
  // floating bytes variant is consumed by the @ay entry, and that entry by the array.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariant* entry = g_variant_new("(ii@ay)", image.width, image.height, bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &entry, 1);
}

Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::create(GDBusConnection* connection, std::string id,
                                                                       std::string tooltip,
                                                                       const app::RgbaImage& image) {
  // The constructor is private, so new is used instead of make_unique. The unique_ptr destroys a
  // half-built item on any early return, and the destructor skips members that are still zero.
  std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem());
  // The item holds its own reference, so the connection stays alive for the unregistration and
  // unwatch in the destructor.
  item->connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
  item->id_ = std::move(id);
  item->tooltip_ = std::move(tooltip);
  item->path_ = "/org/quorvel/StatusNotifierItem/" + path_element(item->id_);
  // Sinking the floating result gives the item a full reference, which on_get_property shares for
  // IconPixmap.
  item->pixmaps_ = g_variant_ref_sink(status_notifier_pixmaps(image));
  GError* error = nullptr;
  item->node_ = g_dbus_node_info_new_for_xml(kItemXml, &error);
  // Static, so its address stays valid for the whole registration. The item pointer passed as user
  // data is what the handlers cast back.
  static const GDBusInterfaceVTable vtable = {&StatusNotifierItem::on_method, &StatusNotifierItem::on_get_property,
                                              nullptr, {}};
  if (item->node_) {
    item->registration_ = g_dbus_connection_register_object(connection, item->path_.c_str(),
                                                            item->node_->interfaces[0], &vtable, item.get(), nullptr,
                                                            &error);
  }
  // Covers both a failed XML parse (node_ null, registration_ still 0) and a failed registration.
  // error carries the cause when one was set.
  if (item->registration_ == 0) {
    std::string cause = error ? error->message : "unknown";
    if (error) g_error_free(error);
    return AppError::other("Failed to export the tray icon: " + cause);
  }
  // A watcher that is there now, or comes later (a panel restarting), learns
  // of the item when its name appears.
  item->watch_ = g_bus_watch_name_on_connection(connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                &StatusNotifierItem::on_watcher_appeared, nullptr, item.get(),
                                                nullptr);
  // The item must stay at this address, because the registration and the name watch both hold its
  // raw pointer.
  return item;
}

StatusNotifierItem::~StatusNotifierItem() {
  // The watch and the registration are removed first, so no handler runs with this item's pointer
  // afterwards. The connection reference is dropped last.
  if (watch_) g_bus_unwatch_name(watch_);
  if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
  if (node_) g_dbus_node_info_unref(node_);
  if (pixmaps_) g_variant_unref(pixmaps_);
  if (connection_) g_object_unref(connection_);
}

void StatusNotifierItem::on_watcher_appeared(GDBusConnection* connection, const gchar*, const gchar*,
                                             gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  // Asynchronous, with no user data: the reply handler needs nothing from the item, so an item
  // destroyed before the reply arrives is never touched.
  g_dbus_connection_call(
      connection, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", self->path_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // A reply means the watcher accepted the path; its contents are unused and released.
        if (reply) {
          g_variant_unref(reply);
          return;
        }
        kLog.warn("The tray watcher refused the icon", {{"error", error ? error->message : ""}});
        if (error) g_error_free(error);
      },
      nullptr);
}

// Activation, the context menu and scrolling do nothing: the icon has no
// menu and the program no handler of it.
void StatusNotifierItem::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                   GVariant*, GDBusMethodInvocation* invocation, gpointer) {
  // A null value completes the call with an empty reply, which fits methods that have no out
  // arguments.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StatusNotifierItem::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                              const gchar* name, GError**, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  const std::string_view property = name;
  if (property == "Category") return g_variant_new_string("ApplicationStatus");
  if (property == "Id") return g_variant_new_string(self->id_.c_str());
  if (property == "Title") return g_variant_new_string("");
  if (property == "Status") return g_variant_new_string("Active");
  if (property == "WindowId") return g_variant_new_int32(0);
  // GDBus takes ownership of the returned value, so the cached pixmap is handed out with an extra
  // reference.
  if (property == "IconPixmap") return g_variant_ref(self->pixmaps_);
  if (property == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), self->tooltip_.c_str(), "");
  }
  if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (property == "Menu") return g_variant_new_object_path(kNoMenu);
  if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return empty_pixmaps();
  // Only the four name properties reach this line, all of type s, so a string matches each
  // declared type.
  return g_variant_new_string("");  // the icon, overlay and attention names and the movie: none
}

}  // namespace quorvel::shell
