#include "shell/glib_log_route.h"

#include <glib.h>

#include <mutex>
#include <string>
#include <string_view>

#include "util/log.h"

namespace quorvel::shell {
namespace {

std::string_view field_text(const GLogField& field) {
  if (!field.value) return {};
  const char* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

// GLib's own default hides its info and debug records, so both count as
// debug here; messages are shown like info records.
log::Level level_of(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
  if (flags & G_LOG_LEVEL_MESSAGE) return log::Level::Info;
  return log::Level::Debug;
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  std::string_view domain;
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    std::string_view key = fields[i].key ? fields[i].key : "";
    if (key == "GLIB_DOMAIN") domain = field_text(fields[i]);
    if (key == "MESSAGE") message = field_text(fields[i]);
  }
  const std::string target(domain.empty() ? std::string_view("glib") : domain);
  const log::Logger logger{target};
  logger.write(level_of(flags), message, {});  // the logger applies its level filter
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_logs() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(&write_record, nullptr, nullptr); });
}

}  // namespace quorvel::shell
