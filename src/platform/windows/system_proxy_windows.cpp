/*
 * Drives the per-user proxy values through reg.exe commands: write and remove run `reg add` and
 * `reg delete`, and query runs `reg query` and hands its listing to parse_reg_query. enable,
 * disable and restore are built from those steps and end with refresh, while read and snapshot are
 * built from query. A command that cannot start and one that exits non-zero both become an
 * AppError carrying the step's text. The exception is a value reg reports as missing, which counts
 * as absent for query and as done for remove. ProxyEnable is kept in snapshots in decimal, so a
 * listed "0x1" is saved as "1".
 */
#include "platform/windows/system_proxy_windows.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/windows/wintun_adapter_setup.h"

namespace quorvel::platform::windows {
namespace {

// The three values this back end reads and writes. They are passed to reg as they are and compared
// against snapshot names exactly; only parse_reg_query ignores case.
constexpr const char* kProxyEnable = "ProxyEnable";
constexpr const char* kProxyServer = "ProxyServer";
constexpr const char* kProxyOverride = "ProxyOverride";

// Returns empty when the text is all blanks, tabs or line ends; reg's output ends its lines with
// \r\n, which this also strips.
std::string trim(std::string_view text) {
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

// Byte-wise comparison without case; the unsigned char parameters keep std::tolower's argument in
// range for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// reg's reason for a refused call: its error text, else its exit status.
std::string refusal(const CommandOutput& out) {
  // stderr is tried first, then stdout. Only when both are blank after trimming is the exit status
  // used, e.g. "reg exited with status 1".
  std::string text = trim(wintun::decode_output_lossy(out.stderr_text));
  if (text.empty()) text = trim(wintun::decode_output_lossy(out.stdout_text));
  if (text.empty()) text = "reg exited with status " + std::to_string(out.exit_code);
  return text;
}

// A non-zero exit counts as "no such value" only when reg's text, stderr and stdout together,
// contains this phrase; any other refusal, such as access denied, stays an error.
bool names_missing_value(const CommandOutput& out) {
  const std::string text = wintun::decode_output_lossy(out.stderr_text) + wintun::decode_output_lossy(out.stdout_text);
  return text.find("unable to find") != std::string::npos;
}

// The decimal data `reg add /t REG_DWORD /d` takes for a listed DWORD.
std::optional<std::string> dword_decimal(std::string_view listed) {
  std::uint32_t value = 0;
  const char* first = listed.data();
  const char* last = listed.data() + listed.size();
  int base = 10;
  // A "0x" prefix switches to base 16, so "0x1" gives "1" and "0x10" gives "16". The size check
  // leaves a bare "0x" to the base-10 parse, which stops after the 0 and so fails.
  if (listed.size() > 2 && listed[0] == '0' && (listed[1] == 'x' || listed[1] == 'X')) {
    first += 2;
    base = 16;
  }
  auto [end, ec] = std::from_chars(first, last, value, base);
  // Rejects text that is empty, has trailing characters, is not a number or overflows 32 bits.
  if (ec != std::errc() || end != last || first == last) return std::nullopt;
  return std::to_string(value);
}

// Only ProxyEnable is a DWORD; ProxyServer, ProxyOverride and any other name are written as
// REG_SZ.
const char* value_type(std::string_view name) { return name == kProxyEnable ? "REG_DWORD" : "REG_SZ"; }

}  // namespace

// Walks the listing line by line. The loop runs while pos is at most the size so that a last line
// without a newline is still read.
std::optional<RegistryValue> parse_reg_query(std::string_view output, std::string_view name) {
  std::size_t pos = 0;
  while (pos <= output.size()) {
    std::size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // "    <name>    <type>    <data>": four blanks between the columns.
    std::size_t start = line.find_first_not_of(' ');
    // Skips blank lines and lines with no indent, such as the key's own heading.
    if (start == std::string_view::npos || start == 0) continue;
    line.remove_prefix(start);
    std::size_t gap = line.find("    ");
    // Everything up to the first four-blank gap is the name, matched without case. For "
    // ProxyEnable    REG_DWORD    0x1" the name is "ProxyEnable", the type "REG_DWORD" and the
    // data "0x1".
    if (gap == std::string_view::npos || !iequals(line.substr(0, gap), name)) continue;
    std::string_view rest = line.substr(gap);
    // Drops any extra blanks before the type; the min keeps a rest made only of blanks from
    // passing npos to remove_prefix.
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    std::size_t type_end = rest.find("    ");
    RegistryValue value;
    value.type = std::string(rest.substr(0, type_end));
    // A line whose second column does not start with REG_ is not a value line and is passed over.
    if (value.type.rfind("REG_", 0) != 0) continue;
    // Data starts right after exactly four blanks, so blanks beyond those are kept. With no gap
    // after the type, the data stays empty.
    if (type_end != std::string_view::npos) value.data = std::string(rest.substr(type_end + 4));
    return value;
  }
  // No line names the value; this includes empty output.
  return std::nullopt;
}

// Both tools are reached by full path under system_dir, which is used as given with a backslash
// added.
WindowsSystemProxySettings::WindowsSystemProxySettings(std::shared_ptr<CommandRunner> runner, std::string system_dir)
    : runner_(std::move(runner)),
      reg_(system_dir + "\\reg.exe"),
      powershell_(system_dir + "\\WindowsPowerShell\\v1.0\\powershell.exe") {}

Status WindowsSystemProxySettings::write(const std::string& name, const std::string& type, const std::string& data,
                                         std::string_view failure_text) {
  // /f overwrites without prompting. The data goes as one argv element, so blanks in it stay part
  // of the value.
  auto out = runner_->run({reg_, "add", std::string(kInternetSettingsKey), "/v", name, "/t", type, "/d", data, "/f"});
  // A command that could not be run at all carries the runner's own error text; a refusal by reg
  // carries reg's text.
  if (!out) return AppError::other(std::string(failure_text) + ": " + out.error().text());
  if (out->exit_code != 0) return AppError::other(std::string(failure_text) + ": " + refusal(*out));
  return ok();
}

Status WindowsSystemProxySettings::remove(const std::string& name) {
  auto out = runner_->run({reg_, "delete", std::string(kInternetSettingsKey), "/v", name, "/f"});
  if (!out) return AppError::other("Failed to delete " + name + " from Windows registry: " + out.error().text());
  // A value that is already gone counts as removed, so deleting the same value twice succeeds.
  if (out->exit_code != 0 && !names_missing_value(*out)) {
    return AppError::other("Failed to delete " + name + " from Windows registry: " + refusal(*out));
  }
  return ok();
}

Result<std::optional<RegistryValue>> WindowsSystemProxySettings::query(const std::string& name) {
  auto out = runner_->run({reg_, "query", std::string(kInternetSettingsKey), "/v", name});
  if (!out) return AppError::other("Failed to read " + name + " from Windows registry: " + out.error().text());
  if (out->exit_code != 0) {
    // Missing gives an empty result, not an error. A zero exit whose listing has no matching line
    // also yields an empty result.
    if (names_missing_value(*out)) return std::optional<RegistryValue>();
    return AppError::other("Failed to read " + name + " from Windows registry: " + refusal(*out));
  }
  return parse_reg_query(wintun::decode_output_lossy(out->stdout_text), name);
}

// Whatever the run returns, including a failure to start, is dropped.
void WindowsSystemProxySettings::refresh() {
  (void)runner_->run({powershell_, "-NoProfile", "-NonInteractive", "-Command",
                      "[System.Net.WebRequest]::DefaultWebProxy = [System.Net.WebRequest]::GetSystemWebProxy()"});
}

Status WindowsSystemProxySettings::enable(const std::string& server, const std::string& bypass) {
  // The switch goes last: a run stopped before it leaves ProxyEnable as
  // the user had it, never the user's own server switched on by us.
  if (auto s = write(kProxyServer, "REG_SZ", server, "Failed to set proxy server in Windows registry"); !s) return s;
  if (auto s = write(kProxyOverride, "REG_SZ", bypass, "Failed to set proxy override in Windows registry"); !s) {
    return s;
  }
  if (auto s = write(kProxyEnable, "REG_DWORD", "1", "Failed to enable proxy in Windows registry"); !s) return s;
  // Reached only when all three writes succeed; a failed write returns before the refresh.
  refresh();
  return ok();
}

Status WindowsSystemProxySettings::disable() {
  // Only the switch is written; ProxyServer and ProxyOverride stay as they are.
  if (auto s = write(kProxyEnable, "REG_DWORD", "0", "Failed to disable proxy in Windows registry"); !s) return s;
  refresh();
  return ok();
}

Result<SystemProxyState> WindowsSystemProxySettings::read() {
  SystemProxyState state;
  // Any query failure ends the read at once with that error. An absent ProxyEnable leaves enabled
  // at the state's default, and one that does not parse reads as off.
  auto enable = query(kProxyEnable);
  if (!enable) return enable.error();
  if (*enable) {
    auto value = dword_decimal((*enable)->data);
    state.enabled = value && *value != "0";
  }
  auto server = query(kProxyServer);
  if (!server) return server.error();
  // Absent values leave server and bypass at the state's defaults.
  if (*server) state.server = (*server)->data;
  auto bypass = query(kProxyOverride);
  if (!bypass) return bypass.error();
  if (*bypass) state.bypass = (*bypass)->data;
  return state;
}

Result<SystemProxySnapshot> WindowsSystemProxySettings::snapshot() {
  // Values are saved in the fixed order ProxyEnable, ProxyServer, ProxyOverride. An absent value
  // is saved with no data, which restore turns into a delete.
  SystemProxySnapshot snap{std::string(kRegistrySnapshotBackend), {}};
  for (const char* name : {kProxyEnable, kProxyServer, kProxyOverride}) {
    auto value = query(name);
    if (!value) return value.error();
    SystemProxySnapshot::Value saved{name, std::nullopt};
    if (*value) {
      if (name == std::string_view(kProxyEnable)) {
        auto decimal = dword_decimal((*value)->data);
        // An unreadable switch fails the whole snapshot, since restore would refuse that data
        // anyway.
        if (!decimal) return AppError::other("Unreadable ProxyEnable value: " + (*value)->data);
        saved.data = *decimal;
      } else {
        saved.data = (*value)->data;
      }
    }
    snap.values.push_back(std::move(saved));
  }
  return snap;
}

bool WindowsSystemProxySettings::reads_switched_off(const SystemProxySnapshot& current) const {
  // ProxyEnable 0 as disable writes it; an absent value is off to WinINet too.
  for (const auto& v : current.values) {
    // The first ProxyEnable entry decides. A snapshot with no ProxyEnable entry at all does not
    // read as off.
    if (v.name == kProxyEnable) return !v.data || *v.data == "0";
  }
  return false;
}

SystemProxySnapshot WindowsSystemProxySettings::enabled_values(const std::string& server, const std::string& bypass) {
  // The values enable writes, in the form snapshot saves them, with the switch as decimal "1".
  return {std::string(kRegistrySnapshotBackend), {{kProxyEnable, "1"}, {kProxyServer, server}, {kProxyOverride, bypass}}};
}

// Only ProxyServer holds an address; ProxyOverride and ProxyEnable do not.
std::vector<std::string> WindowsSystemProxySettings::address_settings() const { return {kProxyServer}; }

Status WindowsSystemProxySettings::restore(const SystemProxySnapshot& snapshot) {
  // Every check up to the loop's end runs before any command, so a refused snapshot leaves the
  // registry untouched.
  if (snapshot.backend != kRegistrySnapshotBackend) {
    return AppError::other("Saved proxy settings belong to \"" + snapshot.backend + "\", not the Windows registry");
  }
  const SystemProxySnapshot::Value* enable = nullptr;
  for (const auto& v : snapshot.values) {
    if (v.name == kProxyEnable) {
      // The switch value must parse with dword_decimal here, so the dereference in the write below
      // never meets an empty result.
      if (v.data && !dword_decimal(*v.data)) return AppError::other("Unreadable saved ProxyEnable value: " + *v.data);
      enable = &v;
    } else if (v.name != kProxyServer && v.name != kProxyOverride) {
      return AppError::other("Saved proxy settings name an unknown value: " + v.name);
    }
  }
  // The switch goes first: a restore cut short then has the proxy as the
  // user had it switched, and the values left are recognisably ours.
  if (enable) {
    Status s = enable->data ? write(kProxyEnable, "REG_DWORD", *dword_decimal(*enable->data),
                                    "Failed to restore ProxyEnable in Windows registry")
                            : remove(kProxyEnable);
    if (!s) return s;
  }
  for (const auto& v : snapshot.values) {
    // The switch was handled above. Every other value is written back with its type, or deleted
    // when it was saved with no data.
    if (&v == enable) continue;
    Status s = v.data ? write(v.name, value_type(v.name), *v.data, "Failed to restore " + v.name + " in Windows registry")
                      : remove(v.name);
    if (!s) return s;
  }
  // Reached only when every write and delete succeeded.
  refresh();
  return ok();
}

}  // namespace quorvel::platform::windows
