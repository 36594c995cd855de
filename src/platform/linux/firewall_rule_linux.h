// The Linux back end of FirewallRules: one nftables table of the program's
// own per rule (family inet, so IPv4 and IPv6), named after the rule, with
// an output chain that first accepts packets of sockets carrying the
// tunnel's mark and then drops outbound UDP to the port. A table of our
// own never touches another program's rules, and removing it removes the
// whole block at once.
//
//   LinuxFirewallRules firewall(runner);
//   firewall.add_outbound_udp_block("Quorvel-BlockQUIC", 443);
//   // nft "add table inet Quorvel-BlockQUIC; delete table inet Quorvel-BlockQUIC;
//   //      add table inet Quorvel-BlockQUIC; add chain ... ; add rule ..."
//
// Adding replaces the table in one transaction, so a second add leaves one
// copy of the rules. Needs CAP_NET_ADMIN.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/firewall_rule.h"

namespace quorvel::platform {

// The nft script of one block: `name` must be a valid table name (letters,
// digits, "-" and "_", starting with a letter, at most 64 characters).
Result<std::string> nft_block_script(std::string_view name, std::uint16_t remote_port, std::uint32_t exempt_mark);

class LinuxFirewallRules : public FirewallRules {
 public:
  explicit LinuxFirewallRules(std::shared_ptr<CommandRunner> runner);

  Status add_outbound_udp_block(const std::string& name, std::uint16_t remote_port) override;
  Status remove(const std::string& name) override;
  Result<bool> exists(const std::string& name) override;

 private:
  std::shared_ptr<CommandRunner> runner_;
};

}  // namespace quorvel::platform
