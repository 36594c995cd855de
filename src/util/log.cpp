/*
 * Filters and writes structured log lines through a process-wide registry guarded by one mutex.
 * install reads a directive filter and a colour setting from the environment and creates an spdlog
 * console logger. Logger::write escapes the message, appends key=value fields, and gives the line
 * to any active ScopedCapture. If the target's level allows it, the line also goes to the logger.
 * A target's level comes from the longest directive that matches it, and writing before install
 * creates an uncoloured logger on first use.
 */
#include "util/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace quorvel::log {
namespace {

struct Directive {
  std::string target;  // empty: every target
  Level level;
};

// Matching ignores case, and trace folds into Debug, the finest level here.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug" || lower == "trace") return Level::Debug;
  return std::nullopt;
}

// Only spaces and tabs are trimmed.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The text is split on commas, and each piece is either a bare level or target=level. Empty pieces
// are skipped, but one bad piece, or no piece at all, refuses the whole text. Example: "warn,
// quorvel::net = debug" gives {"", Warn} and {"quorvel::net", Debug}, while "=debug" fails.
std::optional<std::vector<Directive>> parse_directives(std::string_view text) {
  std::vector<Directive> out;
  while (true) {
    auto comma = text.find(',');
    auto piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(piece);
        if (!level) return std::nullopt;
        out.push_back({"", *level});
      } else {
        auto target = trim(piece.substr(0, eq));
        auto level = parse_level(trim(piece.substr(eq + 1)));
        if (target.empty() || !level) return std::nullopt;
        out.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// ASCII controls below 0x20, plus DEL.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }

// An empty value is quoted so that key= is never followed by nothing. Spaces, quotes and '=' would
// otherwise break the key=value split; a backslash alone does not force quoting.
bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (char c : v) {
    if (c == ' ' || c == '"' || c == '=' || is_control(c)) return true;
  }
  return false;
}

// Control characters never reach the log as they are: texts from outside
// (a backend's refusal body, a command's output) could otherwise forge
// records with a line break or send escape sequences to the terminal.
void append_control(std::string& out, char c) {
  switch (c) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    // Any other control becomes a two-digit hex escape; for example, ESC becomes \x1b.
    default: out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
  }
}

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (is_control(c)) append_control(out, c);
    else out.push_back(c);
  }
}

// Quotes and backslashes are escaped so that the quoted value stays one unambiguous token.
void append_quoted(std::string& out, std::string_view v) {
  out.push_back('"');
  for (char c : v) {
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (is_control(c)) append_control(out, c);
    else out.push_back(c);
  }
  out.push_back('"');
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
  }
  return spdlog::level::info;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  return "INFO";
}

struct Registry {
  std::mutex mutex;
  // Until install runs, every target logs at Info.
  std::vector<Directive> directives{{"", Level::Info}};
  std::shared_ptr<spdlog::logger> sink_logger;
  bool installed = false;
  // Buffers registered by ScopedCapture; each one receives every record, whatever its level.
  std::vector<std::vector<std::string>*> captures;

  std::shared_ptr<spdlog::logger> make_logger(bool colour) {
    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
        colour ? spdlog::color_mode::automatic : spdlog::color_mode::never);
    auto logger = std::make_shared<spdlog::logger>("quorvel", sink);
    // Timestamps are in UTC with a literal Z; %^ and %$ mark the part the colour sink may colour.
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v", spdlog::pattern_time_type::utc);
    logger->set_level(spdlog::level::trace);
    // Flushing on the lowest level means each record is flushed as soon as it is logged.
    logger->flush_on(spdlog::level::trace);
    return logger;
  }

  // Example with the directives info and quorvel::net=debug: quorvel::net::dns matches both, and
  // the longer target gives Debug. quorvel::network does not match quorvel::net, because the rest
  // must start with "::". With equal lengths, >= lets the later directive win.
  Level level_for(std::string_view target) {
    // The longest matching target directive wins, then the bare level.
    const Directive* best = nullptr;
    for (const auto& d : directives) {
      bool matches = d.target.empty() || target == d.target ||
                     (target.size() > d.target.size() && target.starts_with(d.target) &&
                      target.substr(d.target.size()).starts_with("::"));
      if (matches && (!best || d.target.size() >= best->target.size())) best = &d;
    }
    return best ? best->level : Level::Info;
  }
};

Registry& registry() {
  // Never destroyed: a thread can outlive main (a blocking call the orderly
  // stop gave up on, which logs when its command is stopped) and still log
  // while the process exits.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

Field::Field(std::string_view key, double value) : key_(key), value_(fmt::format("{}", value)) {}

bool parse_filter(std::string_view text) { return parse_directives(text).has_value(); }

Status install() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // A second install is refused and leaves the first setup unchanged.
  if (r.installed) return AppError::other("Unable to install global subscriber");
  const char* filter = std::getenv("QUORVEL_LOG");
  auto directives = filter ? parse_directives(filter) : std::nullopt;
  // An unset or unparsable QUORVEL_LOG falls back silently to Info for every target.
  r.directives = directives ? *directives : std::vector<Directive>{{"", Level::Info}};
  const char* no_color = std::getenv("NO_COLOR");
  // NO_COLOR set to any non-empty value turns colour off; an empty value does not.
  bool colour = !(no_color && *no_color);
  r.sink_logger = r.make_logger(colour);
  r.installed = true;
  return ok();
}

bool Logger::enabled(Level level) const {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // While a capture is active every level is enabled, so callers that skip disabled levels still
  // feed the capture.
  return level <= r.level_for(target_) || !r.captures.empty();
}

void Logger::write(Level level, std::string_view message, Fields fields) const {
  auto& r = registry();
  std::string line;
  // The line is built without the lock; only the registry access below holds it.
  line.reserve(target_.size() + message.size() + 32);
  line.append(target_).append(": ");
  append_escaped(line, message);
  for (const auto& f : fields) {
    line.push_back(' ');
    line.append(f.key()).push_back('=');
    if (needs_quotes(f.value())) append_quoted(line, f.value());
    else line.append(f.value());
  }
  std::shared_ptr<spdlog::logger> out;
  {
    std::lock_guard lock(r.mutex);
    // Captured lines are prefixed with the level name and are taken before the level filter.
    for (auto* capture : r.captures) capture->push_back(std::string(level_name(level)) + " " + line);
    if (level > r.level_for(target_)) return;
    // Logging before install creates an uncoloured logger.
    if (!r.sink_logger) r.sink_logger = r.make_logger(false);
    out = r.sink_logger;
  }
  // The logger is copied out under the lock, so the output call runs without holding it.
  out->log(to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
}

namespace {
std::vector<std::string> g_capture_lines;
}

// Starting a capture clears the shared buffer, so lines from an earlier capture are dropped.
ScopedCapture::ScopedCapture() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  g_capture_lines.clear();
  r.captures.push_back(&g_capture_lines);
}

ScopedCapture::~ScopedCapture() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // After this, write stops appending to the buffer, but lines already captured remain.
  std::erase(r.captures, &g_capture_lines);
}

std::vector<std::string> ScopedCapture::lines() const {
  std::lock_guard lock(registry().mutex);
  // Returns a copy taken under the lock, so a concurrent write cannot change it during the read.
  return g_capture_lines;
}

bool ScopedCapture::contains(std::string_view needle) const {
  std::lock_guard lock(registry().mutex);
  for (const auto& l : g_capture_lines)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace quorvel::log
