// The Linux back end of SystemProxySettings: the desktop user's GNOME proxy
// settings (org.gnome.system.proxy, which GNOME, KDE's GTK applications,
// Chromium and Firefox with "use system proxy" follow), changed with
// gsettings on that user's session bus.
//
//   GnomeSystemProxySettings proxy(runner, gsettings_command(folders.invoking_user(), getenv));
//   proxy.enable("127.0.0.1:9898", std::string(kProxyBypassList));
//   // gsettings set org.gnome.system.proxy.http host '127.0.0.1'   ... port 9898,
//   // the same for https, ignore-hosts, then mode 'manual'
//
// gsettings has no transaction across keys, so the keys are written one
// at a time in an order whose every intermediate state the ad blocker
// recognises by the keys that hold its values (see adblock/sysproxy.h).
// Values are read with one `list-recursively` of the proxy schema and its
// children; the schemas' defaults with the same command on the memory back
// end, so a value at its default is saved as none and restored by `reset`.
//
// The settings are the user's, so when the program runs as root for
// another user (pkexec, sudo) gsettings runs as that user, with that user's
// home and session bus; a program that already runs as the user (with only
// the network capability) runs it directly.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/known_folders_linux.h"
#include "platform/system_proxy.h"

namespace quorvel::platform {

inline constexpr std::string_view kGnomeSnapshotBackend = "gnome";
// The first word of the crash guardian's proxy step, which is
// {this word, the saved settings file or "", the gsettings command...}.
inline constexpr const char* kGuardianRestoreGnomeProxy = "--quorvel-guardian-restore-gnome-proxy";

// The command that runs gsettings: {"gsettings"}, or for another user
// {"setpriv", "--reuid=U", "--regid=G", "--init-groups", "--", "env",
// "HOME=...", "DBUS_SESSION_BUS_ADDRESS=...", "XDG_RUNTIME_DIR=...", "gsettings"},
// where the bus and runtime folder are the ones handed over by the
// elevation (DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR), else the user's
// standard ones under /run/user/U.
std::vector<std::string> gsettings_command(
    const std::optional<LinuxKnownFolders::InvokingUser>& as_user,
    const std::function<std::optional<std::string>(const char*)>& getenv);

// The bypass list in GNOME's ignore-hosts form: "a.*" becomes "a.0.0.0/8",
// "a.b.*" "a.b.0.0/16", "a.b.c.*" "a.b.c.0/24"; "<local>", which GNOME has
// no entry for, is left out; every other entry stays as it is.
std::vector<std::string> gnome_ignore_hosts(std::string_view bypass);

// A `gsettings list-recursively` listing as "schema:key" -> value, each
// value in the canonical form below.
std::map<std::string, std::string> parse_gsettings_listing(std::string_view output);
// A GVariant text as gvariant_string / gvariant_string_array write it when
// it is a string or a string array, else trimmed: "\"a\"" -> "'a'".
std::string canonical_gvariant(std::string_view text);

// Why a gsettings write (set, reset) did not take, or none when it did: a
// status other than 0, or status 0 with the settings back end's warning
// that it could not store the change (its database cannot be written, or
// the session bus it commits through is gone). Every write of ours is
// judged by this, the crash guardian's too.
std::optional<std::string> gsettings_write_failure(const CommandOutput& out);

// GVariant text of a string and of a string array, as gsettings reads it.
std::string gvariant_string(std::string_view text);
std::string gvariant_string_array(const std::vector<std::string>& items);
// The string in a GVariant string text ('...'), none when it is not one.
std::optional<std::string> parse_gvariant_string(std::string_view text);
std::optional<std::vector<std::string>> parse_gvariant_string_array(std::string_view text);

// What a crash guardian does with its proxy step (see guardian_restore),
// running gsettings through `runner`: the saved settings back through
// restore_and_check and the file removed once they all read back; a file
// that is gone already means a restore of ours finished, and nothing is
// done. Without a file (or with one that cannot be read), the proxy is
// switched off through disable_and_check and a file stays.
Status run_guardian_proxy_step(const std::vector<std::string>& step, std::shared_ptr<CommandRunner> runner);

class GnomeSystemProxySettings : public SystemProxySettings {
 public:
  GnomeSystemProxySettings(std::shared_ptr<CommandRunner> runner, std::vector<std::string> gsettings);

  Status enable(const std::string& server, const std::string& bypass) override;
  Status disable() override;
  Result<SystemProxyState> read() override;
  Result<SystemProxySnapshot> snapshot() override;
  SystemProxySnapshot enabled_values(const std::string& server, const std::string& bypass) override;
  bool reads_switched_off(const SystemProxySnapshot& current) const override;
  std::vector<std::string> address_settings() const override;
  Status restore(const SystemProxySnapshot& snapshot) override;
  std::vector<std::string> guardian_restore(const std::filesystem::path& saved_settings) const override;

 private:
  Status set(const std::string& schema, const std::string& key, const std::string& value,
             std::string_view failure_text);
  Status reset(const std::string& schema, const std::string& key, std::string_view failure_text);
  // Every key of the proxy schemas; `defaults`: the schemas' defaults.
  Result<std::map<std::string, std::string>> list(bool defaults);
  static Result<std::string> value_in(const std::map<std::string, std::string>& listing, const char* schema,
                                      const char* key);

  std::shared_ptr<CommandRunner> runner_;
  std::vector<std::string> gsettings_;
  std::optional<std::map<std::string, std::string>> defaults_;
};

}  // namespace quorvel::platform
