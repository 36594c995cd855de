// SystemProxySettings: the per-user system proxy that browsers follow. The
// ad-block service points it at its local proxy while blocking is on and
// switches it off again; the crash guard reads it to undo a setting a dead
// run left behind.
//
//   auto proxy = platform::make_system_proxy_settings(runner);
//   auto before = proxy->snapshot();                // the user's own values
//   Status on = proxy->enable("127.0.0.1:9898", bypass_list);
//   ...
//   Status back = before ? restore_and_check(*proxy, *before) : disable_and_check(*proxy);
//
// Windows: HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings,
// values ProxyEnable (REG_DWORD), ProxyServer and ProxyOverride (REG_SZ),
// written with `reg add ... /f` and read with `reg query`, followed by a
// refresh of the WinINet settings. Linux: the desktop user's GNOME settings
// (org.gnome.system.proxy) through gsettings, on that user's session bus.
// A tool that cannot be started or that refuses a write is an error; the
// text carries the tool's reason and callers add their own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_runner.h"
#include "util/result.h"

namespace quorvel::platform {

// The entries through which browsers go direct: loopback and the private
// address ranges, "<local>" for plain host names.
inline constexpr std::string_view kProxyBypassList =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;172.24.*;"
    "172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*;<local>";

struct SystemProxyState {
  bool enabled = false;
  std::optional<std::string> server;    // "host:port"
  std::optional<std::string> bypass;    // the override list as stored
};

// The stored form of every setting enable touches, so it can be put back
// as it was. `backend` names the settings store ("windows-registry",
// "gnome"); each value is the store's own text in one canonical form (so
// two snapshots compare value by value), or none when the setting was
// absent or at its default: restoring none deletes or resets it, so the
// store gains no explicit entry the user never made.
struct SystemProxySnapshot {
  struct Value {
    std::string name;
    std::optional<std::string> data;
    friend bool operator==(const Value&, const Value&) = default;
  };
  std::string backend;
  std::vector<Value> values;
  // In a saved copy of the user's values only: the program has switched the
  // proxy off over them (a restore that did not take, on a road where our
  // proxy goes away), so a switch that reads off is the program's doing and
  // goes back to the saved value like any other setting of ours.
  bool switched_off = false;
  // In a saved copy only: a restore of these values was under way. It puts
  // the switch back first, then the address, so a run cut short inside it
  // can leave the user's address beside our switch when the switch's write
  // did not take; the switch reading ours is then the program's too,
  // whatever the address holds.
  bool restoring = false;
  friend bool operator==(const SystemProxySnapshot&, const SystemProxySnapshot&) = default;
};

// JSON file form of a snapshot: {"backend": ..., "values": [{"name": ..., "data": ... | null}]},
// and "switched_off": true, "restoring": true when they are set.
std::string snapshot_to_json(const SystemProxySnapshot& snapshot);
Result<SystemProxySnapshot> snapshot_from_json(std::string_view text);

class SystemProxySettings {
 public:
  virtual ~SystemProxySettings() = default;

  // Turns the proxy on for `server` ("host:port") with `bypass` (entries
  // separated by ";", "<local>" for plain host names), the switch last:
  // browsers turn to the proxy only once its address is complete, and a
  // run cut short before then leaves the switch as the user had it. Stops
  // at the first write that fails; the caller undoes what was written
  // before.
  virtual Status enable(const std::string& server, const std::string& bypass) = 0;
  // Turns it off; the server and bypass values stay as they were.
  virtual Status disable() = 0;
  virtual Result<SystemProxyState> read() = 0;
  // The current values of everything enable writes.
  virtual Result<SystemProxySnapshot> snapshot() = 0;
  // What enable(server, bypass) writes, in snapshot form, switch first:
  // comparing it with a snapshot tells which settings hold our values.
  virtual SystemProxySnapshot enabled_values(const std::string& server, const std::string& bypass) = 0;
  // Whether the switch in `current` (a snapshot of this store) is where
  // disable puts it.
  virtual bool reads_switched_off(const SystemProxySnapshot& current) const {
    (void)current;
    return false;
  }
  // The names (as in a snapshot) of the settings that carry the proxy's
  // address, its host and port. A switch that is on counts as ours only
  // while all of them hold ours: switched on with another address, it is
  // the user's own proxy.
  virtual std::vector<std::string> address_settings() const = 0;
  // Writes the values of a snapshot back, the switch first (a restore cut
  // short then leaves the proxy as the user had it switched sooner), one
  // setting at a time: neither store has a transaction across its values
  // from its command-line tool. A snapshot of another backend, or one
  // naming a setting this backend does not write, is refused before
  // anything is written. Settings the snapshot leaves out are not touched.
  // Trusts the tool's word: restore_and_check below is what counts.
  virtual Status restore(const SystemProxySnapshot& snapshot) = 0;
  // The undo step for a crash guardian (guardian_process.h) that puts the
  // settings saved in `saved_settings` back through restore_and_check and
  // removes that file once they all are; with no file named, switches the
  // proxy off through disable_and_check. A file that no longer holds what
  // the step read (a new start saved its own copy meanwhile) is that start's,
  // and is neither noted, removed nor followed by a switch-off. Empty where
  // this store has no guardian.
  virtual std::vector<std::string> guardian_restore(const std::filesystem::path& saved_settings) const {
    (void)saved_settings;
    return {};
  }
};

// The one restore of the user's settings, for every road that puts them
// back (disable, stop, the crash guardian, the crash hooks, the watchdog,
// the start-up clean-up): writes `values` and reads the settings again, and
// counts as done only when every setting it names holds its value. A tool's
// word is not enough: gsettings ends with status 0 when its store never
// took the write, and a registry value can be held by something else. The
// error names the first setting that did not read back.
Status restore_and_check(SystemProxySettings& settings, const SystemProxySnapshot& values);
// restore_and_check of values from the user's saved copy (`saved_copy`, as
// read from `saved_file`), for every road that puts a saved copy back: the
// copy first notes the restore ("restoring"), so a start or guardian after
// a run cut short inside it finishes it. A note that cannot be written is
// logged and the restore goes on: without it only a cut-short run whose
// switch write the store dropped is misread, while the user's values would
// otherwise stay ours. `write_file` (default write_file_atomically)
// replaces the copy.
using SavedCopyWriter = std::function<Status(const std::filesystem::path&, std::string_view)>;
Status restore_saved_and_check(SystemProxySettings& settings, const SystemProxySnapshot& values,
                               const std::filesystem::path& saved_file, const SystemProxySnapshot& saved_copy,
                               const SavedCopyWriter& write_file = {});
// The proxy switched off the same way: done only when it reads back off.
Status disable_and_check(SystemProxySettings& settings);
// Our proxy switched on the same way: done only when every setting reads
// back what enable(server, bypass) writes (enabled_values).
Status enable_and_check(SystemProxySettings& settings, const std::string& server, const std::string& bypass);

std::shared_ptr<SystemProxySettings> make_system_proxy_settings(std::shared_ptr<CommandRunner> runner);

}  // namespace quorvel::platform
