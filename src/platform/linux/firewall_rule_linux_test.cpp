#include "platform/linux/firewall_rule_linux.h"

#include <gtest/gtest.h>

#include "platform/fake_command_runner.h"
#include "platform/tunnel_socket_mark.h"

namespace quorvel::platform {
namespace {

using Argv = std::vector<std::string>;

const CommandOutput kNoTable{1, "", "Error: No such file or directory\ndelete table inet Quorvel-BlockQUIC\n"};
const CommandOutput kDenied{1, "", "Error: Could not process rule: Operation not permitted\n"};

TEST(NftBlockScript, ReplacesTheTableAndExemptsTheTunnelMark) {
  auto script = nft_block_script("Quorvel-BlockQUIC", 443, kTunnelSocketMark);
  ASSERT_TRUE(script);
  EXPECT_EQ(*script,
            "add table inet Quorvel-BlockQUIC; delete table inet Quorvel-BlockQUIC; add table inet Quorvel-BlockQUIC; "
            "add chain inet Quorvel-BlockQUIC output { type filter hook output priority 0; policy accept; }; "
            "add rule inet Quorvel-BlockQUIC output meta mark 0x51560001 accept; "
            "add rule inet Quorvel-BlockQUIC output udp dport 443 drop");
  for (const char* bad : {"", "1abc", "a b", "a;flush ruleset", "a}"}) {
    EXPECT_FALSE(nft_block_script(bad, 443, 1)) << bad;
  }
}

TEST(LinuxFirewall, CommandsAndOutcomes) {
  auto runner = std::make_shared<FakeCommandRunner>();
  LinuxFirewallRules firewall(runner);
  ASSERT_TRUE(firewall.add_outbound_udp_block("Quorvel-BlockQUIC", 443));
  ASSERT_EQ(runner->calls().size(), 1u);
  EXPECT_EQ(runner->calls()[0].size(), 2u);
  EXPECT_EQ(runner->calls()[0][0], "nft");

  ASSERT_TRUE(firewall.remove("Quorvel-BlockQUIC"));
  EXPECT_EQ(runner->calls()[1], (Argv{"nft", "delete", "table", "inet", "Quorvel-BlockQUIC"}));
  auto there = firewall.exists("Quorvel-BlockQUIC");
  ASSERT_TRUE(there);
  EXPECT_TRUE(*there);
  EXPECT_EQ(runner->calls()[2], (Argv{"nft", "list", "table", "inet", "Quorvel-BlockQUIC"}));

  runner->reply({"nft", "delete"}, kNoTable);
  runner->reply({"nft", "list"}, kNoTable);
  EXPECT_TRUE(firewall.remove("Quorvel-BlockQUIC")) << "already gone";
  there = firewall.exists("Quorvel-BlockQUIC");
  ASSERT_TRUE(there);
  EXPECT_FALSE(*there);

  auto refused = std::make_shared<FakeCommandRunner>();
  refused->reply({"nft"}, kDenied);
  LinuxFirewallRules denied(refused);
  auto s = denied.add_outbound_udp_block("Quorvel-BlockQUIC", 443);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "nft refused the rule: Error: Could not process rule: Operation not permitted");
  EXPECT_FALSE(denied.remove("Quorvel-BlockQUIC"));
  EXPECT_FALSE(denied.exists("Quorvel-BlockQUIC"));
  auto missing = std::make_shared<FakeCommandRunner>();
  missing->fail_to_start({"nft"}, "No such file or directory");
  EXPECT_FALSE(LinuxFirewallRules(missing).remove("Quorvel-BlockQUIC"));
}

}  // namespace
}  // namespace quorvel::platform
