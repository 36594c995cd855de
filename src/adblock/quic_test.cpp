/*
 * Tests the QUIC blocker against a fake command runner and a guardian that only counts dismissals.
 * The tests check which commands run, what the guardian is given, and when the blocker stays
 * active.
 */
#include "adblock/quic.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/fake_command_runner.h"
#include "util/log.h"

namespace quorvel::adblock {
namespace {

using Argv = std::vector<std::string>;
// The block is a table of the user this process runs as.
const Argv kDelete = {"nft", "delete", "table", "inet", "Quorvel-BlockQUIC-" + std::to_string(::geteuid())};
// Replies for the fake runner: a refusal and a missing rule, told apart by their message.
const platform::CommandOutput kDenied{1, "", "Error: Could not process rule: Operation not permitted\n"};
const platform::CommandOutput kGone{1, "", "Error: No such file or directory\n"};

// Adds one to the fixture's counter on each dismiss and always succeeds.
class CountingGuardian : public platform::GuardianProcess {
 public:
  explicit CountingGuardian(int* dismissals) : dismissals_(dismissals) {}
  Status dismiss() override {
    ++*dismissals_;
    return ok();
  }
  int pid() const override { return 7; }

 private:
  int* dismissals_;
};

class QuicBlockerTest : public ::testing::Test {
 protected:
  QuicBlockerOptions options() {
    QuicBlockerOptions o;
    // Keeps the undo commands the blocker hands over, so tests can compare them with kDelete.
    o.start_guardian = [this](std::vector<Argv> undo) -> Result<std::unique_ptr<platform::GuardianProcess>> {
      guardian_undo_ = undo;
      return std::unique_ptr<platform::GuardianProcess>(std::make_unique<CountingGuardian>(&dismissals_));
    };
    return o;
  }
  std::shared_ptr<platform::FakeCommandRunner> runner_ = std::make_shared<platform::FakeCommandRunner>();
  std::vector<Argv> guardian_undo_;
  int dismissals_ = 0;
  log::ScopedCapture logs_;
};

TEST_F(QuicBlockerTest, EnableOnceDisableOnceWithAGuardianBetween) {
  QuicBlocker quic(runner_, options());
  ASSERT_TRUE(quic.enable());
  ASSERT_TRUE(quic.enable());
  EXPECT_TRUE(quic.active());
  // One call means the repeated enable added nothing; the guardian factory here runs no command
  // through the runner.
  EXPECT_EQ(runner_->calls().size(), 1u) << "the second enable runs nothing";
  EXPECT_EQ(guardian_undo_, std::vector<Argv>{kDelete});
  EXPECT_TRUE(logs_.contains("INFO quorvel_client_lib::adblock::quic: QUIC/HTTP3 blocking enabled (UDP:443 drop rule added)"));
  ASSERT_TRUE(quic.disable());
  EXPECT_FALSE(quic.active());
  EXPECT_EQ(runner_->calls().back(), kDelete);
  EXPECT_EQ(dismissals_, 1);
  EXPECT_TRUE(logs_.contains("QUIC/HTTP3 blocking disabled (UDP:443 drop rule removed)"));
  // After clearing, the disable of an inactive blocker must run no command at all.
  runner_->clear_calls();
  ASSERT_TRUE(quic.disable());
  EXPECT_TRUE(runner_->calls().empty());
}

TEST_F(QuicBlockerTest, ARefusedAddIsAnErrorAndLeavesItInactive) {
  runner_->reply({"nft"}, kDenied);
  QuicBlocker quic(runner_, options());
  auto s = quic.enable();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "Failed to add QUIC blocking rule: nft refused the rule: Error: Could not process rule: Operation not permitted");
  EXPECT_FALSE(quic.active());
  // The guardian started before the add, so the failed add dismisses it once.
  EXPECT_EQ(dismissals_, 1);
}

TEST_F(QuicBlockerTest, AFailedRemovalKeepsItActiveUnlessTheRuleWasAlreadyGone) {
  QuicBlocker quic(runner_, options());
  ASSERT_TRUE(quic.enable());
  // The refused delete leaves the rule in place, so the blocker stays active and keeps its
  // guardian.
  runner_->reply(kDelete, kDenied);
  auto s = quic.disable();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text().rfind("Failed to remove QUIC blocking rule: ", 0), 0u);
  EXPECT_TRUE(quic.active());
  EXPECT_EQ(dismissals_, 0);
  EXPECT_TRUE(logs_.contains("WARN quorvel_client_lib::adblock::quic: Failed to remove QUIC blocking rule"));

  runner_->reply(kDelete, kGone);  // someone removed it meanwhile
  ASSERT_TRUE(quic.disable());
  EXPECT_FALSE(quic.active());
}

TEST_F(QuicBlockerTest, DroppingAnActiveBlockerRemovesTheRule) {
  {
    QuicBlocker quic(runner_, options());
    ASSERT_TRUE(quic.enable());
  }
  // Leaving the scope runs the destructor, whose disable issues the delete.
  EXPECT_EQ(runner_->calls().back(), kDelete);
  EXPECT_TRUE(logs_.contains("QuicBlocker dropping — removing QUIC block rules"));
}

}  // namespace
}  // namespace quorvel::adblock
