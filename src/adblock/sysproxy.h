// SystemProxy: points the desktop user's system proxy at the ad blocker's
// local proxy while blocking is on, and puts the user's own settings back
// when it goes off.
//
//   SystemProxy proxy(runner, "127.0.0.1", 9898, {.saved_settings = folder / kSavedProxyFileName,
//                                                 .start_guardian = platform::start_guardian_process});
//   if (auto s = proxy.enable(); !s) ...      // nothing is left half switched on
//   ...
//   if (auto s = proxy.disable(); !s) ...     // still enabled: a later disable tries again
//
// Before enabling, the user's current values are kept in a file under the
// ad-block data folder (unless they already point at us, as after a crash:
// then the file of that earlier run still holds the user's values). Disable
// puts them back while our address is still in place; when someone else
// has changed the setting meanwhile, theirs stays. A crash guardian process
// started at enable undoes the switch if the program dies without a
// disable. Dropping an enabled object disables it.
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

enum class ProxyReset { NotOurs, Restored, SwitchedOff };

// Undoes our setting: when the proxy still points at `address`, the saved
// user settings go back (the file is removed afterwards) or, with none
// readable, the proxy is switched off; a setting someone else made stays.
// When the settings cannot be read, the proxy is switched off.
Result<ProxyReset> reset_system_proxy(platform::SystemProxySettings& settings, std::string_view address,
                                      const std::filesystem::path& saved_settings);

// The commands reset_system_proxy would run to put `snapshot` back (or to
// switch off, without one), prepared in advance for the crash guardian.
std::vector<Argv> undo_commands(const SettingsFactory& make_settings,
                                const std::optional<platform::SystemProxySnapshot>& snapshot);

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
