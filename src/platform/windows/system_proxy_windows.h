// The Windows back end of SystemProxySettings: the per-user WinINet values
// under HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings,
// written and read with reg.exe, then a refresh through Windows PowerShell.
// The tools are named by their full paths in the system folder, so nothing
// a user put on PATH or in the current folder runs elevated. Portable code,
// unit-tested on Linux through a recording command runner.
//
//   WindowsSystemProxySettings proxy(runner, R"(C:\Windows\System32)");
//   proxy.enable("127.0.0.1:9898", std::string(kProxyBypassList));
//   // C:\Windows\System32\reg.exe add "HKCU\...\Internet Settings" /v ProxyServer /t REG_SZ /d 127.0.0.1:9898 /f
//   // ... ProxyOverride, then ProxyEnable = 1 (the switch last), then the PowerShell refresh
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_proxy.h"

namespace quorvel::platform::windows {

inline constexpr std::string_view kInternetSettingsKey =
    R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings)";
inline constexpr std::string_view kRegistrySnapshotBackend = "windows-registry";

// One value of a `reg query <key> /v <name>` listing: its type and data.
struct RegistryValue {
  std::string type;  // "REG_DWORD", "REG_SZ", ...
  std::string data;  // as reg prints it ("0x1" for a DWORD)
};
std::optional<RegistryValue> parse_reg_query(std::string_view output, std::string_view name);

class WindowsSystemProxySettings : public SystemProxySettings {
 public:
  WindowsSystemProxySettings(std::shared_ptr<CommandRunner> runner, std::string system_dir);

  Status enable(const std::string& server, const std::string& bypass) override;
  Status disable() override;
  Result<SystemProxyState> read() override;
  Result<SystemProxySnapshot> snapshot() override;
  SystemProxySnapshot enabled_values(const std::string& server, const std::string& bypass) override;
  bool reads_switched_off(const SystemProxySnapshot& current) const override;
  std::vector<std::string> address_settings() const override;
  Status restore(const SystemProxySnapshot& snapshot) override;

  // The WinINet refresh, run after each set of writes; its outcome is
  // ignored.
  void refresh();

 private:
  Status write(const std::string& name, const std::string& type, const std::string& data,
               std::string_view failure_text);
  Status remove(const std::string& name);
  // The value, none when it does not exist.
  Result<std::optional<RegistryValue>> query(const std::string& name);

  std::shared_ptr<CommandRunner> runner_;
  std::string reg_;
  std::string powershell_;
};

}  // namespace quorvel::platform::windows
