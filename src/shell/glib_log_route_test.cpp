/*
 * Installs the GLib writer twice, then checks that records from g_log and g_log_structured leave
 * the program's logger with their domain as target and their mapped level.
 */
#include "shell/glib_log_route.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <string>
#include <vector>

#include "util/log.h"

namespace quorvel::shell {
namespace {

TEST(GlibLogRouteTest, LibraryRecordsReachTheProgramsLoggerWithTheirDomainAndLevel) {
  route_glib_logs();
  route_glib_logs();  // a second call changes nothing
  struct Case {
    const char* domain;
    GLogLevelFlags level;
    std::string line;
  };
  // Info and debug records both come out as DEBUG, messages as INFO, and a null domain gets the
  // target "glib".
  const std::vector<Case> cases = {
      {"Gtk", G_LOG_LEVEL_WARNING, "WARN Gtk: gtk record"},
      {"GLib-GIO", G_LOG_LEVEL_MESSAGE, "INFO GLib-GIO: gtk record"},
      {"WebKit", G_LOG_LEVEL_INFO, "DEBUG WebKit: gtk record"},
      {"Gdk", G_LOG_LEVEL_DEBUG, "DEBUG Gdk: gtk record"},
      {nullptr, G_LOG_LEVEL_WARNING, "WARN glib: gtk record"},
  };
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    g_log(c.domain, c.level, "%s", "gtk record");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{c.line}) << c.line;
  }
  // Structured records too.
  log::ScopedCapture capture;
  g_log_structured("Gtk", G_LOG_LEVEL_WARNING, "MESSAGE", "structured %d", 7);
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"WARN Gtk: structured 7"});
}

}  // namespace
}  // namespace quorvel::shell
