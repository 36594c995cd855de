#include "platform/linux/system_proxy_linux.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>
#include <tuple>

#include "platform/linux/users_own_folder_linux.h"
#include "util/atomic_file.h"

namespace quorvel::platform {
namespace {

constexpr const char* kProxySchema = "org.gnome.system.proxy";
constexpr const char* kHttpSchema = "org.gnome.system.proxy.http";
constexpr const char* kHttpsSchema = "org.gnome.system.proxy.https";

struct Setting {
  const char* schema;
  const char* key;
};
// Everything enable writes, the switch ("mode") first. Enable writes the
// others first and the switch last; a restore puts the switch back first.
constexpr Setting kSettings[] = {
    {kProxySchema, "mode"},        {kHttpSchema, "host"},  {kHttpSchema, "port"}, {kHttpsSchema, "host"},
    {kHttpsSchema, "port"},        {kProxySchema, "ignore-hosts"},
};

std::string setting_name(const Setting& s) { return std::string(s.schema) + ":" + s.key; }

std::string trim(std::string_view text) {
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

// A GLib log line ("(process:12345): dconf-WARNING **: 08:03:59.177: text")
// without its prefix, or nothing for another line.
std::optional<std::string> glib_log_text(std::string_view line) {
  if (!line.starts_with("(")) return std::nullopt;
  const auto marker = line.find("**: ");
  if (marker == std::string_view::npos || line.find("): ") > marker) return std::nullopt;
  std::string_view text = line.substr(marker + 4);
  // The time stamp, "HH:MM:SS.mmm: ".
  if (text.size() > 14 && text[2] == ':' && text[5] == ':' && text.substr(12, 2) == ": ") text.remove_prefix(14);
  return trim(text);
}

// What gsettings said, for an error text: its own message lines; the
// settings back end's warnings (a database it could not open, "expect
// degraded performance") only when it said nothing else.
std::string refusal(const CommandOutput& out) {
  std::string own, logged;
  std::size_t pos = 0;
  const std::string& err = out.stderr_text;
  while (pos <= err.size()) {
    std::size_t end = err.find('\n', pos);
    if (end == std::string::npos) end = err.size();
    const std::string line = trim(std::string_view(err).substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    std::string& into = glib_log_text(line) ? logged : own;
    if (!into.empty()) into += "; ";
    into += glib_log_text(line).value_or(line);
  }
  if (!own.empty()) return own;
  if (!logged.empty()) return logged;
  return "gsettings exited with status " + std::to_string(out.exit_code);
}

// "host:port" with a port in 1..65535.
Result<std::pair<std::string, std::string>> split_server(const std::string& server) {
  auto colon = server.rfind(':');
  if (colon == std::string::npos || colon == 0) return AppError::other("Not a host:port proxy address: " + server);
  std::string port = server.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return AppError::other("Not a host:port proxy address: " + server);
  }
  return std::pair{server.substr(0, colon), port};
}

// Parses a quoted GVariant string at `text[pos]`, moving `pos` past it.
std::optional<std::string> take_string(std::string_view text, std::size_t& pos) {
  if (pos >= text.size() || (text[pos] != '\'' && text[pos] != '"')) return std::nullopt;
  const char quote = text[pos++];
  std::string out;
  while (pos < text.size()) {
    char c = text[pos++];
    if (c == quote) return out;
    if (c == '\\') {
      if (pos >= text.size()) return std::nullopt;
      c = text[pos++];
    }
    out += c;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> gsettings_write_failure(const CommandOutput& out) {
  if (out.exit_code != 0) return refusal(out);
  // gsettings ends with status 0 when the back end did not store the
  // write; the back end's own warning is the only sign.
  if (out.stderr_text.find("failed to commit changes") != std::string::npos) return refusal(out);
  return std::nullopt;
}

std::vector<std::string> gsettings_command(const std::optional<LinuxKnownFolders::InvokingUser>& as_user,
                                           const std::function<std::optional<std::string>(const char*)>& getenv) {
  if (!as_user) return {"gsettings"};
  const std::string uid = std::to_string(as_user->uid);
  const std::string runtime_default = "/run/user/" + uid;
  auto bus = getenv("DBUS_SESSION_BUS_ADDRESS");
  auto runtime = getenv("XDG_RUNTIME_DIR");
  if (!bus || bus->empty()) bus = "unix:path=" + runtime_default + "/bus";
  // The settings tool keeps its own files there: the variable's folder only
  // when it is the user's runtime folder by the XDG rule.
  if (!runtime || runtime->empty() || folder_refusal(*runtime, as_user->uid, FolderRule::runtime)) {
    runtime = runtime_default;
  }
  return {"setpriv", "--reuid=" + uid, "--regid=" + std::to_string(as_user->gid), "--init-groups", "--", "env",
          "HOME=" + as_user->home, "DBUS_SESSION_BUS_ADDRESS=" + *bus, "XDG_RUNTIME_DIR=" + *runtime, "gsettings"};
}

std::vector<std::string> gnome_ignore_hosts(std::string_view bypass) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= bypass.size()) {
    std::size_t end = bypass.find(';', pos);
    if (end == std::string_view::npos) end = bypass.size();
    std::string entry = trim(bypass.substr(pos, end - pos));
    pos = end + 1;
    if (entry.empty() || entry == "<local>") continue;
    if (entry.size() > 2 && entry.compare(entry.size() - 2, 2, ".*") == 0) {
      std::string prefix = entry.substr(0, entry.size() - 2);
      int parts = 1;
      bool numeric = true;
      for (char c : prefix) {
        if (c == '.') ++parts;
        else if (c < '0' || c > '9') numeric = false;
      }
      if (numeric && parts <= 3) {
        std::string net = prefix;
        for (int i = parts; i < 4; ++i) net += ".0";
        out.push_back(net + "/" + std::to_string(parts * 8));
        continue;
      }
    }
    out.push_back(entry);
  }
  return out;
}

std::string canonical_gvariant(std::string_view text) {
  if (auto s = parse_gvariant_string(text)) return gvariant_string(*s);
  if (auto items = parse_gvariant_string_array(text)) return gvariant_string_array(*items);
  return trim(text);
}

std::map<std::string, std::string> parse_gsettings_listing(std::string_view output) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos < output.size()) {
    std::size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    pos = end + 1;
    // "<schema> <key> <value>"; the value may hold blanks.
    std::size_t first = line.find(' ');
    if (first == std::string_view::npos) continue;
    std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos) continue;
    out[std::string(line.substr(0, first)) + ":" + std::string(line.substr(first + 1, second - first - 1))] =
        canonical_gvariant(line.substr(second + 1));
  }
  return out;
}

std::string gvariant_string(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string gvariant_string_array(const std::vector<std::string>& items) {
  if (items.empty()) return "@as []";
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += gvariant_string(items[i]);
  }
  return out + "]";
}

std::optional<std::string> parse_gvariant_string(std::string_view text) {
  std::string t = trim(text);
  std::size_t pos = 0;
  auto s = take_string(t, pos);
  if (!s || pos != t.size()) return std::nullopt;
  return s;
}

std::optional<std::vector<std::string>> parse_gvariant_string_array(std::string_view text) {
  std::string t = trim(text);
  if (t.rfind("@as ", 0) == 0) t = trim(std::string_view(t).substr(4));
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return std::nullopt;
  std::vector<std::string> out;
  std::size_t pos = 1;
  auto skip_blanks = [&] {
    while (pos < t.size() && t[pos] == ' ') ++pos;
  };
  skip_blanks();
  if (t[pos] == ']') return pos + 1 == t.size() ? std::optional(out) : std::nullopt;
  while (true) {
    skip_blanks();
    auto item = take_string(t, pos);
    if (!item) return std::nullopt;
    out.push_back(std::move(*item));
    skip_blanks();
    if (pos < t.size() && t[pos] == ',') {
      ++pos;
      continue;
    }
    if (pos + 1 == t.size() && t[pos] == ']') return out;
    return std::nullopt;
  }
}

GnomeSystemProxySettings::GnomeSystemProxySettings(std::shared_ptr<CommandRunner> runner,
                                                   std::vector<std::string> gsettings)
    : runner_(std::move(runner)), gsettings_(std::move(gsettings)) {}

Status GnomeSystemProxySettings::set(const std::string& schema, const std::string& key, const std::string& value,
                                     std::string_view failure_text) {
  auto argv = gsettings_;
  argv.insert(argv.end(), {"set", schema, key, value});
  auto out = runner_->run(argv);
  if (!out) return AppError::other(std::string(failure_text) + ": " + out.error().text());
  if (auto refused = gsettings_write_failure(*out)) return AppError::other(std::string(failure_text) + ": " + *refused);
  return ok();
}

Status GnomeSystemProxySettings::reset(const std::string& schema, const std::string& key,
                                       std::string_view failure_text) {
  auto argv = gsettings_;
  argv.insert(argv.end(), {"reset", schema, key});
  auto out = runner_->run(argv);
  if (!out) return AppError::other(std::string(failure_text) + ": " + out.error().text());
  if (auto refused = gsettings_write_failure(*out)) return AppError::other(std::string(failure_text) + ": " + *refused);
  return ok();
}

Result<std::map<std::string, std::string>> GnomeSystemProxySettings::list(bool defaults) {
  auto argv = gsettings_;
  if (defaults) {
    // The memory back end starts empty, so it answers with the schemas'
    // defaults (vendor overrides included) on the same command line.
    if (std::find(argv.begin(), argv.end(), "env") == argv.end()) {
      argv.insert(argv.begin(), {"env", "GSETTINGS_BACKEND=memory"});
    } else {
      argv.insert(argv.end() - 1, "GSETTINGS_BACKEND=memory");
    }
  }
  argv.insert(argv.end(), {"list-recursively", kProxySchema});
  auto out = runner_->run(argv);
  const std::string failure = std::string("Failed to read ") + kProxySchema + (defaults ? " defaults" : "");
  if (!out) return AppError::other(failure + ": " + out.error().text());
  if (out->exit_code != 0) return AppError::other(failure + ": " + refusal(*out));
  return parse_gsettings_listing(out->stdout_text);
}

Result<std::string> GnomeSystemProxySettings::value_in(const std::map<std::string, std::string>& listing,
                                                       const char* schema, const char* key) {
  auto it = listing.find(std::string(schema) + ":" + key);
  if (it == listing.end()) return AppError::other(std::string("Failed to read ") + schema + " " + key + ": not listed");
  return it->second;
}

Status GnomeSystemProxySettings::enable(const std::string& server, const std::string& bypass) {
  auto parts = split_server(server);
  if (!parts) return AppError::other("Failed to set proxy server in GNOME settings: " + parts.error().text());
  const auto values = enabled_values(server, bypass);
  // The switch (first value) goes last: browsers turn to us only once the
  // address is complete.
  for (std::size_t i = 1; i <= values.values.size(); ++i) {
    const std::size_t at = i % values.values.size();
    const Setting& s = kSettings[at];
    const char* failure = at == 0 ? "Failed to enable proxy in GNOME settings"
                          : std::string_view(s.key) == "ignore-hosts" ? "Failed to set proxy override in GNOME settings"
                                                                      : "Failed to set proxy server in GNOME settings";
    if (auto st = set(s.schema, s.key, *values.values[at].data, failure); !st) return st;
  }
  return ok();
}

Status GnomeSystemProxySettings::disable() {
  return set(kProxySchema, "mode", "'none'", "Failed to disable proxy in GNOME settings");
}

Result<SystemProxyState> GnomeSystemProxySettings::read() {
  auto listing = list(false);
  if (!listing) return listing.error();
  auto mode = value_in(*listing, kProxySchema, "mode");
  if (!mode) return mode.error();
  auto host = value_in(*listing, kHttpSchema, "host");
  if (!host) return host.error();
  auto port = value_in(*listing, kHttpSchema, "port");
  if (!port) return port.error();
  auto ignore = value_in(*listing, kProxySchema, "ignore-hosts");
  if (!ignore) return ignore.error();
  SystemProxyState state;
  state.enabled = parse_gvariant_string(*mode) == std::optional<std::string>("manual");
  auto host_text = parse_gvariant_string(*host);
  if (host_text && !host_text->empty()) state.server = *host_text + ":" + *port;
  if (auto items = parse_gvariant_string_array(*ignore)) {
    std::string joined;
    for (std::size_t i = 0; i < items->size(); ++i) joined += (i ? ";" : "") + (*items)[i];
    state.bypass = joined;
  }
  return state;
}

Result<SystemProxySnapshot> GnomeSystemProxySettings::snapshot() {
  auto current = list(false);
  if (!current) return current.error();
  if (!defaults_) {
    // The schemas' defaults do not change while the program runs.
    auto listed = list(true);
    if (!listed) return listed.error();
    defaults_ = std::move(*listed);
  }
  const auto* defaults = &*defaults_;
  SystemProxySnapshot snap{std::string(kGnomeSnapshotBackend), {}};
  for (const auto& s : kSettings) {
    auto value = value_in(*current, s.schema, s.key);
    if (!value) return value.error();
    auto fallback = defaults->find(setting_name(s));
    // At its default: kept as none, so a restore resets it.
    const bool is_default = fallback != defaults->end() && fallback->second == *value;
    snap.values.push_back({setting_name(s), is_default ? std::nullopt : std::optional(*value)});
  }
  return snap;
}

SystemProxySnapshot GnomeSystemProxySettings::enabled_values(const std::string& server, const std::string& bypass) {
  SystemProxySnapshot out{std::string(kGnomeSnapshotBackend), {}};
  std::string host = server, port;
  if (auto parts = split_server(server)) std::tie(host, port) = *parts;
  for (const auto& s : kSettings) {
    const std::string_view key = s.key;
    std::string data = key == "mode"           ? std::string("'manual'")
                       : key == "host"         ? gvariant_string(host)
                       : key == "port"         ? port
                                               : gvariant_string_array(gnome_ignore_hosts(bypass));
    out.values.push_back({setting_name(s), std::move(data)});
  }
  return out;
}

bool GnomeSystemProxySettings::reads_switched_off(const SystemProxySnapshot& current) const {
  const std::string mode = setting_name(kSettings[0]);
  for (const auto& v : current.values) {
    if (v.name != mode) continue;
    if (v.data) return parse_gvariant_string(*v.data) == std::optional<std::string>("none");
    // At its default: what the schema (or the vendor) says that is.
    if (!defaults_) return false;
    auto fallback = defaults_->find(mode);
    return fallback != defaults_->end() && parse_gvariant_string(fallback->second) == std::optional<std::string>("none");
  }
  return false;
}

std::vector<std::string> GnomeSystemProxySettings::address_settings() const {
  std::vector<std::string> out;
  for (const auto& s : kSettings) {
    const std::string_view key = s.key;
    if (key == "host" || key == "port") out.push_back(setting_name(s));
  }
  return out;
}

Status GnomeSystemProxySettings::restore(const SystemProxySnapshot& snapshot) {
  if (snapshot.backend != kGnomeSnapshotBackend) {
    return AppError::other("Saved proxy settings belong to \"" + snapshot.backend + "\", not GNOME settings");
  }
  for (const auto& v : snapshot.values) {
    bool known = false;
    for (const auto& s : kSettings) known = known || v.name == setting_name(s);
    if (!known) return AppError::other("Saved proxy settings name an unknown setting: " + v.name);
  }
  for (const auto& s : kSettings) {
    for (const auto& v : snapshot.values) {
      if (v.name != setting_name(s)) continue;
      const std::string failure = "Failed to restore " + std::string(s.schema) + " " + s.key;
      // A default goes back as a reset, which leaves no entry behind.
      if (auto st = v.data ? set(s.schema, s.key, *v.data, failure) : reset(s.schema, s.key, failure); !st) return st;
    }
  }
  return ok();
}

std::vector<std::string> GnomeSystemProxySettings::guardian_restore(const std::filesystem::path& saved_settings) const {
  std::vector<std::string> step{kGuardianRestoreGnomeProxy, saved_settings.string()};
  step.insert(step.end(), gsettings_.begin(), gsettings_.end());
  return step;
}

Status run_guardian_proxy_step(const std::vector<std::string>& step, std::shared_ptr<CommandRunner> runner) {
  if (step.size() < 3 || step[0] != kGuardianRestoreGnomeProxy) return AppError::other("Not a proxy restore step");
  const std::filesystem::path saved = step[1];
  GnomeSystemProxySettings settings(std::move(runner), std::vector<std::string>(step.begin() + 2, step.end()));
  if (saved.empty()) return disable_and_check(settings);
  std::error_code ec;
  if (!std::filesystem::exists(saved, ec) && !ec) return ok();
  auto text = read_whole_file(saved);
  auto snapshot = snapshot_from_json(text.value_or(""));
  if (!snapshot) return disable_and_check(settings);
  // While this restore runs, a new start of the program can take the
  // desktop over and save a copy of its own: from then on the copy and the
  // settings are that program's, and nothing here notes, removes or
  // switches off what it set up.
  const auto taken_over = [&] { return read_whole_file(saved) != text; };
  // The copy notes the restore before its first write, as the program's own
  // roads do, so that a guardian killed inside it leaves the next start
  // what it needs to finish it; the note is this guardian's own text from
  // then on.
  const SavedCopyWriter note_and_remember = [&text](const std::filesystem::path& file, std::string_view noted) {
    Status wrote = write_file_atomically(file, noted);
    if (wrote) text = std::string(noted);
    return wrote;
  };
  Status back = taken_over() ? restore_and_check(settings, *snapshot)
                             : restore_saved_and_check(settings, *snapshot, saved, *snapshot, note_and_remember);
  if (!back) {
    if (taken_over()) return back;
    // The program is gone, so is its proxy: switched off, the copy noting
    // it first (as the program's own roads do), so the next start takes
    // the switch for ours whatever part of the restore took.
    if (!snapshot->switched_off) {
      auto noted = *snapshot;
      noted.switched_off = true;
      if (!write_file_atomically(saved, snapshot_to_json(noted))) return back;
    }
    (void)disable_and_check(settings);
    return back;
  }
  if (!taken_over()) std::filesystem::remove(saved, ec);
  return ok();
}

std::shared_ptr<SystemProxySettings> make_system_proxy_settings(std::shared_ptr<CommandRunner> runner) {
  auto deps = linux_system_deps();
  auto user = LinuxKnownFolders(deps).invoking_user();
  return std::make_shared<GnomeSystemProxySettings>(std::move(runner), gsettings_command(user, deps.getenv));
}

}  // namespace quorvel::platform
