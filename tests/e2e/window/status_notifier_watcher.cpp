// A status-notifier watcher of the window test's own: it takes the name
// org.kde.StatusNotifierWatcher on the session bus (with a host registered,
// so items do not fall back to the old tray protocol), and for every item
// that registers it reads the item's properties and prints them as one JSON
// line on standard output. Icon pixmaps are given as their sizes and the
// SHA-256 of their pixels turned into RGBA, so the test can compare them
// with an image file.
//   quorvel_status_notifier_watcher >items.jsonl   (ends on SIGTERM)
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

// Introspection data for the one interface exported below; the signals are declared here so that
// the emit in on_method matches the exported interface, and every property is read-only, so the
// vtable needs no setter.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Each registered item as its bus name and object path joined into one string, in the order they
// registered; nothing is ever removed and duplicates are kept, and RegisteredStatusNotifierItems
// returns this list.
std::vector<std::string> registered;

// IconPixmap and the tooltip's icon: a(iiay), ARGB32 in network byte order.
nlohmann::json pixmaps_json(GVariant* pixmaps) {
  nlohmann::json list = nlohmann::json::array();
  GVariantIter iter;
  g_variant_iter_init(&iter, pixmaps);
  gint32 width = 0, height = 0;
  GVariant* bytes = nullptr;
  // The @ay form hands back a new reference to the byte array, so it is unreferenced at the end of
  // each pass.
  while (g_variant_iter_next(&iter, "(ii@ay)", &width, &height, &bytes)) {
    gsize size = 0;
    const auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &size, 1));
    std::vector<guint8> rgba(size);
    // Each pixel rotates its alpha byte from first to last, so A,R,G,B becomes R,G,B,A; if the
    // length is not a multiple of four, the trailing bytes stay zero, while "bytes" still reports
    // the original length.
    for (gsize i = 0; i + 3 < size; i += 4) {
      rgba[i] = argb[i + 1];
      rgba[i + 1] = argb[i + 2];
      rgba[i + 2] = argb[i + 3];
      rgba[i + 3] = argb[i];
    }
    gchar* sum = g_compute_checksum_for_data(G_CHECKSUM_SHA256, rgba.data(), rgba.size());
    list.push_back({{"width", width}, {"height", height}, {"bytes", size}, {"rgba_sha256", sum}});
    g_free(sum);
    g_variant_unref(bytes);
  }
  return list;
}

nlohmann::json value_json(const std::string& name, GVariant* value) {
  if (name == "IconPixmap" || name == "AttentionIconPixmap" || name == "OverlayIconPixmap") {
    return pixmaps_json(value);
  }
  // A tooltip whose type differs from (sa(iiay)ss) falls through to the printed form at the end.
  if (name == "ToolTip" && g_variant_is_of_type(value, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
    const gchar *icon = nullptr, *title = nullptr, *text = nullptr;
    GVariant* images = nullptr;
    // The &s strings are borrowed from value and stay valid only while it lives; images is a new
    // reference and is released below.
    g_variant_get(value, "(&s@a(iiay)&s&s)", &icon, &images, &title, &text);
    nlohmann::json tip = {{"icon_name", icon}, {"icon_pixmap", pixmaps_json(images)}, {"title", title},
                          {"text", text}};
    g_variant_unref(images);
    return tip;
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    return g_variant_get_string(value, nullptr);
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) return static_cast<bool>(g_variant_get_boolean(value));
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(value);
  // Any other type is printed with its type annotations, for example arrays and dictionaries, so
  // the line still records the property.
  gchar* text = g_variant_print(value, TRUE);
  std::string printed = text;
  g_free(text);
  return printed;
}

void print_item(GDBusConnection* connection, const std::string& bus, const std::string& path) {
  GError* error = nullptr;
  // A synchronous call, so the main loop waits up to 5000 ms per item and registrations are read
  // one at a time.
  GVariant* reply = g_dbus_connection_call_sync(
      connection, bus.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
      g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  nlohmann::json line = {{"bus", bus}, {"path", path}};
  if (!reply) {
    line["error"] = error ? error->message : "no answer";
    if (error) g_error_free(error);
  } else {
    nlohmann::json properties = nlohmann::json::object();
    GVariant* dict = g_variant_get_child_value(reply, 0);
    GVariantIter iter;
    g_variant_iter_init(&iter, dict);
    const gchar* name = nullptr;
    GVariant* value = nullptr;
    // name is borrowed from dict, and value is a new reference dropped after it is converted.
    while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
      properties[name] = value_json(name, value);
      g_variant_unref(value);
    }
    g_variant_unref(dict);
    g_variant_unref(reply);
    line["properties"] = properties;
  }
  // Flushed at once, because standard output goes to a file or pipe that the test reads while this
  // process keeps running.
  std::printf("%s\n", line.dump().c_str());
  std::fflush(stdout);
}

void on_method(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const gchar* service = nullptr;
  g_variant_get(parameters, "(&s)", &service);
  // A host registration is only acknowledged; IsStatusNotifierHostRegistered answers true whether
  // or not one came.
  if (std::string_view(method) == "RegisterStatusNotifierHost") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  // An item names either its object path (on the caller's connection) or a
  // bus name of its own (at the usual path).
  std::string bus = service[0] == '/' ? sender : service;
  std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
  // The reply goes out before the GetAll below, so an item that waits for its register reply
  // before serving calls does not leave that call to time out.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  registered.push_back(bus + path);
  g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                "StatusNotifierItemRegistered", g_variant_new("(s)", (bus + path).c_str()), nullptr);
  print_item(connection, bus, path);
}

// ProtocolVersion answers 0; the only other declared property, RegisteredStatusNotifierItems, gets
// the list.
GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                          gpointer) {
  const std::string_view property = name;
  if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (property == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  for (const auto& item : registered) g_variant_builder_add(&items, "s", item.c_str());
  return g_variant_builder_end(&items);
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!connection) {
    std::fprintf(stderr, "no session bus: %s\n", error ? error->message : "");
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
  static const GDBusInterfaceVTable vtable = {on_method, on_get_property, nullptr, {}};
  // interfaces[0] is the only interface in kWatcherXml.
  if (!node || !g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                  nullptr, nullptr, &error)) {
    std::fprintf(stderr, "cannot export the watcher: %s\n", error ? error->message : "");
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // With DO_NOT_QUEUE a taken name calls the second handler at once, which ends the loop, and the
  // process still exits with 0; the "ready" line tells the test that items can now register.
  g_bus_own_name_on_connection(
      connection, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("{\"watcher\":\"ready\"}\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        std::fprintf(stderr, "the watcher name is taken\n");
        g_main_loop_quit(static_cast<GMainLoop*>(data));
      },
      loop, nullptr);
  // SIGTERM ends the loop; the source removes itself after one firing.
  g_unix_signal_add(SIGTERM, [](gpointer data) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_REMOVE;
  }, loop);
  g_main_loop_run(loop);
  // Released only after the loop has stopped, since the exported object and its handlers use the
  // connection until then.
  g_main_loop_unref(loop);
  g_dbus_node_info_unref(node);
  g_object_unref(connection);
  return 0;
}
