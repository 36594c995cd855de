// SystemProxySettings: the per-user system proxy that browsers follow. The
// ad-block service points it at its local proxy while blocking is on and
// switches it off again; the crash guard reads it to undo a setting a dead
// run left behind.
//
//   auto proxy = platform::make_system_proxy_settings(runner);
//   Status on = proxy->enable("127.0.0.1:9898", bypass_list);
//   ...
//   Status off = proxy->disable();
//
// Windows: HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings,
// values ProxyEnable (REG_DWORD), ProxyServer and ProxyOverride (REG_SZ),
// written with `reg add ... /f` and read with `reg query`, followed by a
// refresh of the WinINet settings. Linux: the desktop's proxy settings.
// Errors carry the OS's or the tool's reason; callers add their own text.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/command_runner.h"
#include "util/result.h"

namespace quorvel::platform {

struct SystemProxyState {
  bool enabled = false;
  std::optional<std::string> server;    // "host:port"
  std::optional<std::string> bypass;    // the override list as stored
};

class SystemProxySettings {
 public:
  virtual ~SystemProxySettings() = default;

  // Turns the proxy on for `server` ("host:port") with `bypass` (entries
  // separated by ";", "<local>" for plain host names).
  virtual Status enable(const std::string& server, const std::string& bypass) = 0;
  // Turns it off; the server and bypass values stay as they were.
  virtual Status disable() = 0;
  virtual Result<SystemProxyState> read() = 0;
};

std::shared_ptr<SystemProxySettings> make_system_proxy_settings(std::shared_ptr<CommandRunner> runner);

}  // namespace quorvel::platform
