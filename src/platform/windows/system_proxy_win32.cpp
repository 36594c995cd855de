// The Windows build's system proxy and firewall rules: the reg and netsh
// back ends on the tools of this machine's system folder.
#include <windows.h>

#include "platform/windows/firewall_rule_windows.h"
#include "platform/windows/system_proxy_windows.h"
#include "platform/windows/win32_text.h"

namespace quorvel::platform {
namespace {

std::string system_folder() {
  wchar_t buffer[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return R"(C:\Windows\System32)";
  return windows::narrow(std::wstring(buffer, n));
}

}  // namespace

std::shared_ptr<SystemProxySettings> make_system_proxy_settings(std::shared_ptr<CommandRunner> runner) {
  return std::make_shared<windows::WindowsSystemProxySettings>(std::move(runner), system_folder());
}

std::shared_ptr<FirewallRules> make_firewall_rules(std::shared_ptr<CommandRunner> runner) {
  return std::make_shared<windows::WindowsFirewallRules>(std::move(runner), system_folder());
}

}  // namespace quorvel::platform
