// FirewallRules: named outbound block rules of the OS firewall. The
// ad-block service blocks outbound UDP to port 443 (QUIC) under the rule
// name "Quorvel-BlockQUIC" so that browsers fall back to TCP through its
// proxy, and removes it again; the crash guard removes a leftover one.
//
//   auto firewall = platform::make_firewall_rules(runner);
//   Status added = firewall->add_outbound_udp_block("Quorvel-BlockQUIC", 443);
//   Result<bool> there = firewall->exists("Quorvel-BlockQUIC");
//   Status removed = firewall->remove("Quorvel-BlockQUIC");   // every rule of that name
//
// Windows: `netsh advfirewall firewall add|delete|show rule name=...`
// (direction out, action block, protocol UDP, all profiles). Linux: an
// nftables table of the program's own per user, named after the rule and
// the user's uid, whose block holds that user's sockets only and lets
// packets of sockets carrying kTunnelSocketMark through (the tunnel's own
// relay socket may well use port 443); another user's table of the same
// rule is never touched. Adding a rule that already exists
// succeeds; removing one that does not exist succeeds; a tool that cannot be
// started or refuses the change is an error with the tool's reason.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/command_runner.h"
#include "util/result.h"

namespace quorvel::platform {

class FirewallRules {
 public:
  virtual ~FirewallRules() = default;

  virtual Status add_outbound_udp_block(const std::string& name, std::uint16_t remote_port) = 0;
  virtual Status remove(const std::string& name) = 0;
  virtual Result<bool> exists(const std::string& name) = 0;
};

std::shared_ptr<FirewallRules> make_firewall_rules(std::shared_ptr<CommandRunner> runner);

}  // namespace quorvel::platform
