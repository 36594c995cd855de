// The program's one logging facility: a logger per module target, levels,
// named fields, text lines on standard output.
//
//   static const log::Logger kLog{"quorvel_client_lib::tunnel"};
//   kLog.info("Tunnel connected", {{"endpoint", endpoint}, {"mtu", 1420}});
//   // 2026-12-15T05:26:28.123456Z  INFO quorvel_client_lib::tunnel: Tunnel connected endpoint=203.0.113.5:51820 mtu=1420
//
// `install()` reads the level filter from QUORVEL_LOG ("info" when missing or
// unparsable; a level name, or "target=level" directives separated by ",")
// and switches colour off when NO_COLOR is set non-empty. Before it runs,
// records at info and above are written without colour. This header pulls in
// no logging library, so it is cheap to include anywhere.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quorvel::log {

enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3 };

// One named field of a record. Texts that hold blanks, quotes or "=" are
// written quoted.
class Field {
 public:
  Field(std::string_view key, std::string_view value) : key_(key), value_(value) {}
  Field(std::string_view key, const std::string& value) : key_(key), value_(value) {}
  Field(std::string_view key, const char* value) : key_(key), value_(value ? value : "") {}
  Field(std::string_view key, bool value) : key_(key), value_(value ? "true" : "false") {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Field(std::string_view key, I value) : key_(key), value_(std::to_string(value)) {}
  Field(std::string_view key, double value);
  Field(std::string_view key, const AppError& error) : key_(key), value_(error.display()) {}

  std::string_view key() const { return key_; }
  const std::string& value() const { return value_; }

 private:
  std::string_view key_;
  std::string value_;
};

using Fields = std::initializer_list<Field>;

class Logger {
 public:
  // `target` must outlive the logger (a string literal in practice).
  explicit constexpr Logger(std::string_view target) : target_(target) {}

  void error(std::string_view message, Fields fields = {}) const { write(Level::Error, message, fields); }
  void warn(std::string_view message, Fields fields = {}) const { write(Level::Warn, message, fields); }
  void info(std::string_view message, Fields fields = {}) const { write(Level::Info, message, fields); }
  void debug(std::string_view message, Fields fields = {}) const { write(Level::Debug, message, fields); }

  bool enabled(Level level) const;
  void write(Level level, std::string_view message, Fields fields) const;
  std::string_view target() const { return target_; }

 private:
  std::string_view target_;
};

// Installs the process-wide logger. A second call fails: the start-up
// sequence stops with "Unable to install global subscriber".
Status install();

// Parses a QUORVEL_LOG value; false when it does not parse (the caller then
// uses "info").
bool parse_filter(std::string_view text);

// Captures every record written while it lives (in addition to stdout), as
// "LEVEL target: message k=v" lines without time stamps. For tests.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<std::string> lines() const;
  bool contains(std::string_view needle) const;
};

}  // namespace quorvel::log
