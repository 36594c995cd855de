// The Linux back end of FirewallRules: one nftables table of the program's
// own per rule and per user (family inet, so IPv4 and IPv6), named after the
// rule and the user ("Quorvel-BlockQUIC-1000"), with an output chain that
// first accepts packets of sockets carrying the tunnel's mark and then drops
// outbound UDP to the port from that user's sockets only. The firewall is
// the machine's, shared by its accounts: a table of each user's own never
// touches another program's rules or another user's block, and removing it
// removes the whole block at once.
//
//   LinuxFirewallRules firewall(runner);   // the user this process runs as
//   firewall.add_outbound_udp_block("Quorvel-BlockQUIC", 443);
//   // nft "add table inet Quorvel-BlockQUIC-1000; delete table inet Quorvel-BlockQUIC-1000;
//   //      add table inet Quorvel-BlockQUIC-1000; add chain ... ; add rule ...
//   //      meta skuid 1000 udp dport 443 drop"
//
// Adding replaces the table in one transaction, so a second add leaves one
// copy of the rules. Needs CAP_NET_ADMIN.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/firewall_rule.h"

namespace quorvel::platform {

// The table of rule `name` for `user`: the name, "-" and the uid.
std::string nft_table_of(std::string_view name, uid_t user);
// The nft script of one block of `user`: `name` must be a valid table name
// (letters, digits, "-" and "_", starting with a letter, at most 52
// characters, leaving room for the uid).
Result<std::string> nft_block_script(std::string_view name, std::uint16_t remote_port, std::uint32_t exempt_mark,
                                     uid_t user);

class LinuxFirewallRules : public FirewallRules {
 public:
  // `user`: whose sockets the blocks hold and whose tables they are.
  explicit LinuxFirewallRules(std::shared_ptr<CommandRunner> runner, uid_t user = ::geteuid());

  Status add_outbound_udp_block(const std::string& name, std::uint16_t remote_port) override;
  Status remove(const std::string& name) override;
  Result<bool> exists(const std::string& name) override;

 private:
  std::shared_ptr<CommandRunner> runner_;
  uid_t user_;
};

}  // namespace quorvel::platform
