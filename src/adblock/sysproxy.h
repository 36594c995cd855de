// SystemProxy: points the desktop user's system proxy at the ad blocker's
// local proxy while blocking is on, and puts the user's own settings back
// when it goes off.
//
//   SystemProxy proxy(runner, "127.0.0.1", 9898, {.saved_settings = folder / kSavedProxyFileName,
//                                                 .start_guardian = platform::start_guardian_process});
//   if (auto s = proxy.enable(); !s) ...      // nothing is left half switched on
//   ...
//   if (auto s = proxy.disable(); !s) ...     // not back: still enabled, a later disable tries again
//
// The user's own values wait in a file under the ad-block data folder,
// and that file is the truth until a restore of it has completed:
// - enable writes it before it changes anything, and never over a file
//   whose values are still missing from the settings (a run that was cut
//   short: that file holds the user's values, the settings a mix);
// - a setting counts as ours when it holds what enable writes and the
//   user's saved value differs; the switch only together with our address
//   (host and port): switched on with another address it is the user's own
//   proxy. Enable writes the switch last and a restore puts it back first,
//   so every state between two writes of an enable or a restore is
//   recognisable, setting by setting;
// - the restore (disable, the crash hooks, the guardian, the watchdog, the
//   next start's clean-up, a rolled-back enable) first notes itself in the
//   file ("restoring"), then puts back exactly the settings that are ours,
//   counts a value as back only once it reads back, and removes the file
//   once all of them are; a setting someone changed since stays. The note
//   makes a switch that still reads ours the program's after a run cut
//   short inside the restore, when the store dropped the switch's write
//   and the address is the user's again;
// - a file next to settings that hold nothing of ours is stale (the
//   restore finished, the removal did not): the start-up clean-up removes
//   it, and an enable writes over it.
// The settings stores have no transaction across their values from their
// tools, hence this order instead of one change. A crash guardian process
// started at enable runs the restore of the saved values if the program
// dies without a disable. An enable counts only once all of ours reads
// back; else the user's values go back whole and it fails. A disable whose
// values did not read back fails and leaves everything as it was (ours
// written back whole, still enabled, the guardian watching, the file
// kept), since our proxy is still named there. Dropping an enabled object
// disables it, switching off what did not go back; the saved copy notes
// that switch-off first, so the next start puts the user's switch back too.
// Each call blocks while OS tools run; async callers wrap it in
// run_blocking (util/blocking.h). No lock of its own: its owner serialises
// the calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_runner.h"
#include "platform/guardian_process.h"
#include "platform/system_proxy.h"
#include "util/result.h"

namespace quorvel::adblock {

inline constexpr std::string_view kProxyHost = "127.0.0.1";
inline constexpr std::uint16_t kProxyPort = 9898;
inline constexpr const char* kSavedProxyFileName = "saved_system_proxy.json";

using Argv = std::vector<std::string>;
using SettingsFactory =
    std::function<std::shared_ptr<platform::SystemProxySettings>(std::shared_ptr<platform::CommandRunner>)>;
using GuardianStarter =
    std::function<Result<std::unique_ptr<platform::GuardianProcess>>(std::vector<Argv> undo)>;
using FileWriter = std::function<Status(const std::filesystem::path&, std::string_view)>;

struct SystemProxyOptions {
  // Where the user's own settings wait while ours are in place; empty: not
  // kept, disable then only switches the proxy off.
  std::filesystem::path saved_settings;
  // Default: write_file_atomically. The service hands in one that writes
  // with the desktop user's rights when it runs elevated.
  FileWriter write_file;
  // Null: no guardian process.
  GuardianStarter start_guardian;
  // Default: platform::make_system_proxy_settings.
  SettingsFactory make_settings;
};

// Whether the settings point at `address` ("host:port") and are on.
bool points_at(const platform::SystemProxyState& state, std::string_view address);

// The settings of `current` that hold our values (`ours`, what enable
// writes, switch first) where the user's saved value differs, with the
// saved values: what a restore writes back. The switch is among them while
// every setting named in `address` (those carrying host and port) holds
// ours too, or, with `switch_noted` (the saved copy notes that the
// program set out to switch the proxy off over the user's values and the
// switch reads ours or off, or that a restore of them was under way and
// the switch reads ours), whatever the address holds. A setting the saved
// copy does not name is left out.
platform::SystemProxySnapshot settings_to_restore(const platform::SystemProxySnapshot& current,
                                                  const platform::SystemProxySnapshot& ours,
                                                  const platform::SystemProxySnapshot& saved,
                                                  const std::vector<std::string>& address,
                                                  bool switch_noted = false);

// Whether any setting holds our value for `address`: with a readable saved
// file, any setting settings_to_restore names; without one, the switch
// together with our host and port.
Result<bool> holds_our_proxy(platform::SystemProxySettings& settings, std::string_view address,
                             const std::filesystem::path& saved_settings);

enum class ProxyReset { NotOurs, Restored, SwitchedOff };
// What a reset does when the user's values did not go back: on the roads
// where our proxy is gone or going (the crash hooks, the watchdog, the
// start-up clean-up, a rolled-back enable, the drop) the proxy is switched
// off, so the desktop does not point at a port nobody listens on; the
// orderly disable leaves our settings, and its proxy serving, in place.
enum class IfNotPutBack { SwitchOff, LeaveOurs };

// The one restore of our setting, for every path that undoes it (disable,
// stop and Quit, crash hooks, watchdog, start-up clean-up, the drop); it
// needs no right beyond the desktop user's own. Every write goes through
// restore_and_check (platform/system_proxy.h): it counts only once it reads
// back. With a readable saved file: the settings that are ours get the
// saved values back (the switch also where the program switched it off
// itself) and the file is removed once they all are (Restored); nothing
// ours left: the stale file is removed (NotOurs). Values that did not go
// back keep the file for the next try, and then, as `if_not_put_back`
// says, either the saved copy notes the switch-off and the proxy is
// switched off (SwitchedOff; unnoted, it stays on and this fails), or our
// values are written back whole, so the desktop is as before, and this
// fails with the reason. Without a saved file: our leftovers are switched
// off. When the settings cannot be read: on the LeaveOurs road nothing is
// written and this fails; else the saved values go back whole, or the
// proxy is switched off. `write_file` (default write_file_atomically)
// rewrites the saved copy.
Result<ProxyReset> reset_system_proxy(platform::SystemProxySettings& settings, std::string_view address,
                                      const std::filesystem::path& saved_settings,
                                      IfNotPutBack if_not_put_back = IfNotPutBack::SwitchOff,
                                      const FileWriter& write_file = {});

class SystemProxy {
 public:
  SystemProxy(std::shared_ptr<platform::CommandRunner> runner, std::string host, std::uint16_t port,
              SystemProxyOptions options = {});
  ~SystemProxy();
  SystemProxy(const SystemProxy&) = delete;
  SystemProxy& operator=(const SystemProxy&) = delete;

  Status enable();
  Status disable();
  bool enabled() const { return enabled_; }
  // "host:port".
  std::string address() const;

 private:
  std::shared_ptr<platform::SystemProxySettings> settings_;
  std::string host_;
  std::uint16_t port_;
  SystemProxyOptions options_;
  bool enabled_ = false;
  std::unique_ptr<platform::GuardianProcess> guardian_;
};

}  // namespace quorvel::adblock
