// Routes the log records of GLib, GTK and WebKitGTK (g_log, g_warning,
// g_message and their structured forms, in this process) into the program's
// one logger, so that library records obey the same level filter and go to
// the same stream as the program's own. The target of a record is its log
// domain ("Gtk", "GLib-GIO", ...), or "glib" when it has none.
//
//   shell::route_glib_logs();   // once, before GTK is started; later calls do nothing
#pragma once

namespace quorvel::shell {

void route_glib_logs();

}  // namespace quorvel::shell
