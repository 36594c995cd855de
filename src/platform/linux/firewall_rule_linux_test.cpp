/*
 * Checks the nft script text and the commands LinuxFirewallRules sends through a command runner
 * whose calls are recorded. The uid is fixed at 1000 except where the default user is checked.
 * Replies set per command prefix make the runner answer with a missing table, a permission refusal
 * or a command that cannot start. Each case checks whether the outcome is success, false or an
 * error.
 */
#include "platform/linux/firewall_rule_linux.h"

#include <gtest/gtest.h>

#include "platform/fake_command_runner.h"
#include "platform/tunnel_socket_mark.h"

namespace quorvel::platform {
namespace {

using Argv = std::vector<std::string>;

// nft's answer for an absent table; only the "No such file or directory" text matters here.
const CommandOutput kNoTable{1, "", "Error: No such file or directory\ndelete table inet Quorvel-BlockQUIC-1000\n"};
// A refusal without the missing-table text, so every operation must fail on it.
const CommandOutput kDenied{1, "", "Error: Could not process rule: Operation not permitted\n"};

TEST(NftBlockScript, ReplacesTheUsersTableBlocksOnlyTheUsersSocketsAndExemptsTheTunnelMark) {
  auto script = nft_block_script("Quorvel-BlockQUIC", 443, kTunnelSocketMark, 1000);
  ASSERT_TRUE(script);
  EXPECT_EQ(*script,
            "add table inet Quorvel-BlockQUIC-1000; delete table inet Quorvel-BlockQUIC-1000; "
            "add table inet Quorvel-BlockQUIC-1000; "
            "add chain inet Quorvel-BlockQUIC-1000 output { type filter hook output priority 0; policy accept; }; "
            "add rule inet Quorvel-BlockQUIC-1000 output meta mark 0x51560001 accept; "
            "add rule inet Quorvel-BlockQUIC-1000 output meta skuid 1000 udp dport 443 drop");
  // Empty, digit-first, spaced, ';' and '}' names are refused before any script is built, so no
  // name can add nft statements.
  for (const char* bad : {"", "1abc", "a b", "a;flush ruleset", "a}"}) {
    EXPECT_FALSE(nft_block_script(bad, 443, 1, 1000)) << bad;
  }
}

TEST(LinuxFirewall, CommandsAndOutcomesNameTheUsersOwnTable) {
  auto runner = std::make_shared<FakeCommandRunner>();
  LinuxFirewallRules firewall(runner, 1000);
  ASSERT_TRUE(firewall.add_outbound_udp_block("Quorvel-BlockQUIC", 443));
  ASSERT_EQ(runner->calls().size(), 1u);
  // The add sends exactly the script nft_block_script builds with the tunnel mark, as one
  // argument.
  EXPECT_EQ(runner->calls()[0], (Argv{"nft", *nft_block_script("Quorvel-BlockQUIC", 443, kTunnelSocketMark, 1000)}));

  ASSERT_TRUE(firewall.remove("Quorvel-BlockQUIC"));
  EXPECT_EQ(runner->calls()[1], (Argv{"nft", "delete", "table", "inet", "Quorvel-BlockQUIC-1000"}));
  auto there = firewall.exists("Quorvel-BlockQUIC");
  ASSERT_TRUE(there);
  EXPECT_TRUE(*there);
  EXPECT_EQ(runner->calls()[2], (Argv{"nft", "list", "table", "inet", "Quorvel-BlockQUIC-1000"}));
  // Without a uid the constructor uses geteuid, which the fourth call's table name shows.
  EXPECT_EQ(LinuxFirewallRules(runner).exists("Quorvel-BlockQUIC").has_value(), true);
  EXPECT_EQ(runner->calls()[3].back(), "Quorvel-BlockQUIC-" + std::to_string(::geteuid())) << "by default: ours";

  // Replies match by command prefix, so every delete and list call now sees the missing-table
  // answer.
  runner->reply({"nft", "delete"}, kNoTable);
  runner->reply({"nft", "list"}, kNoTable);
  EXPECT_TRUE(firewall.remove("Quorvel-BlockQUIC")) << "already gone";
  there = firewall.exists("Quorvel-BlockQUIC");
  ASSERT_TRUE(there);
  EXPECT_FALSE(*there);

  auto refused = std::make_shared<FakeCommandRunner>();
  refused->reply({"nft"}, kDenied);
  LinuxFirewallRules denied(refused, 1000);
  auto s = denied.add_outbound_udp_block("Quorvel-BlockQUIC", 443);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "nft refused the rule: Error: Could not process rule: Operation not permitted");
  // With every nft call refused, remove and exists fail too, since the text is not the
  // missing-table one.
  EXPECT_FALSE(denied.remove("Quorvel-BlockQUIC"));
  EXPECT_FALSE(denied.exists("Quorvel-BlockQUIC"));
  auto missing = std::make_shared<FakeCommandRunner>();
  // When nft cannot be started, remove reports an error instead of success.
  missing->fail_to_start({"nft"}, "No such file or directory");
  EXPECT_FALSE(LinuxFirewallRules(missing, 1000).remove("Quorvel-BlockQUIC"));
}

}  // namespace
}  // namespace quorvel::platform
