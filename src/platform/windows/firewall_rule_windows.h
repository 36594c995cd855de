// The Windows back end of FirewallRules: Windows Firewall rules handled
// with netsh advfirewall, named by its full path in the system folder.
// Portable code, unit-tested on Linux through a recording command runner.
//
//   WindowsFirewallRules firewall(runner, R"(C:\Windows\System32)");
//   firewall.add_outbound_udp_block("Quorvel-BlockQUIC", 443);
//   // C:\Windows\System32\netsh.exe advfirewall firewall add rule name=Quorvel-BlockQUIC
//   //     dir=out action=block protocol=UDP remoteport=443 profile=any
//
// netsh's answers: an add that reports "already exists" counts as done; a
// delete or show that names "No rules" or "not found" means no rule of that
// name is there.
#pragma once

#include <memory>
#include <string>

#include "platform/firewall_rule.h"

namespace quorvel::platform::windows {

class WindowsFirewallRules : public FirewallRules {
 public:
  WindowsFirewallRules(std::shared_ptr<CommandRunner> runner, std::string system_dir);

  Status add_outbound_udp_block(const std::string& name, std::uint16_t remote_port) override;
  Status remove(const std::string& name) override;
  Result<bool> exists(const std::string& name) override;

 private:
  Result<CommandOutput> netsh(std::vector<std::string> args);

  std::shared_ptr<CommandRunner> runner_;
  std::string netsh_;
};

}  // namespace quorvel::platform::windows
