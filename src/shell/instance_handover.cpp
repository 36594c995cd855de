#include "shell/instance_handover.h"

#include <gio/gio.h>

#include "app/deep_link.h"

namespace quorvel::shell {

std::optional<int> hand_over_if_running(const std::string& application_id, const std::vector<std::string>& arguments) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", application_id.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      &error);
  g_object_unref(bus);
  if (!reply) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (!owned) return std::nullopt;

  // A launcher never takes the name itself, so it cannot stand in for the
  // instance while this process goes on to elevate. Only the deep links are
  // handed over, as the instance's own shell does.
  GApplication* launcher = g_application_new(
      application_id.c_str(),
      static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_IS_LAUNCHER));
  std::vector<std::string> argv_text{"quorvel_client"};
  for (auto& url : app::deep_links_in(arguments)) argv_text.push_back(url);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = g_application_run(launcher, static_cast<int>(argv_text.size()), argv.data());
  g_object_unref(launcher);
  return status;
}

}  // namespace quorvel::shell
