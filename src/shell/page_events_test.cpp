/*
 * Tests PageEvents through scripted steps and checks which scripts it hands back to run, in what
 * order. The table test covers holding until a listener exists, losing listeners when the page
 * goes, and the rule that a held action blocks those after it. The other two tests check the limit
 * of kMaxHeld, and that an action handed back after its page had gone waits again ahead of later
 * ones.
 */
#include "shell/page_events.h"

#include <gtest/gtest.h>

namespace quorvel::shell {
namespace {

using Scripts = std::vector<std::string>;

// Each row: steps on one PageEvents ("listen X", "gone", or an event name
// sent with the script "<name>#<n>"), and the scripts that ran, in order.
TEST(PageEvents, TrayActionsWaitForAPageThatListensAndKeepTheirOrder) {
  // what names the row in failure messages, steps are fed in order, and ran is the expected order
  // of the returned scripts.
  const struct {
    const char* what;
    std::vector<std::string> steps;
    Scripts ran;
  } rows[] = {
      {"a listening page gets them at once",
       {"listen tray-connect", "listen tray-disconnect", "tray-connect", "tray-disconnect"},
       {"tray-connect#3", "tray-disconnect#4"}},
      {"state events go at once, listened to or not",
       {"connection-state-changed", "force-logout"},
       {"connection-state-changed#1", "force-logout#2"}},
      {"an action sent before the page listens waits for it",
       {"tray-disconnect", "connection-state-changed", "listen tray-disconnect"},
       {"connection-state-changed#2", "tray-disconnect#1"}},
      {"the page's web process ended: the new page must listen again",
       {"listen tray-disconnect", "gone", "tray-disconnect", "listen tray-connect", "listen tray-disconnect"},
       {"tray-disconnect#3"}},
      {"a held Connect keeps a later Disconnect behind it",
       {"gone", "tray-connect", "tray-disconnect", "listen tray-disconnect", "listen tray-connect"},
       {"tray-connect#2", "tray-disconnect#3"}},
      {"an action behind a held one waits even when its own listener is there",
       {"listen tray-disconnect", "tray-connect", "tray-disconnect", "listen tray-connect"},
       {"tray-connect#2", "tray-disconnect#3"}},
  };
  for (const auto& row : rows) {
    PageEvents events;
    Scripts ran;
    // n counts steps from 1, so a script's "#n" names the step that sent it; for example,
    // "tray-disconnect#1" in the third row was sent first but ran third.
    int n = 0;
    for (const auto& step : row.steps) {
      ++n;
      std::vector<PageEvents::Due> now;
      if (step == "gone") {
        events.page_gone();
      } else if (step.rfind("listen ", 0) == 0) {
        // substr(7) removes "listen " (seven characters), leaving the event name.
        now = events.listening(step.substr(7));
      } else {
        now = events.deliver(step, step + "#" + std::to_string(n));
      }
      // Whatever a step returns is treated as run at once, which is how the shell uses the
      // returned list.
      for (const auto& due : now) ran.push_back(due.script);
    }
    EXPECT_EQ(ran, row.ran) << row.what;
  }
}

TEST(PageEvents, AtMostAFewActionsWaitTheOldestGoesFirst) {
  PageEvents events;
  // With no listener, all kMaxHeld + 2 = 18 actions are held and each deliver returns empty.
  for (std::size_t i = 0; i < PageEvents::kMaxHeld + 2; ++i) {
    EXPECT_TRUE(events.deliver("tray-connect", "c" + std::to_string(i)).empty());
  }
  EXPECT_EQ(events.held(), PageEvents::kMaxHeld);
  const auto due = events.listening("tray-connect");
  ASSERT_EQ(due.size(), PageEvents::kMaxHeld);
  // c0 and c1 were dropped as the oldest, so the run starts at c2 and ends at c17.
  EXPECT_EQ(due.front().script, "c2");
  EXPECT_EQ(due.back().script, "c" + std::to_string(PageEvents::kMaxHeld + 1));
}

// The page's web process ended before the shell heard of it: the action
// handed to it waits again, ahead of one sent later, for the next page.
TEST(PageEvents, AnActionHandedToAPageThatHadGoneWaitsAgainFirst) {
  PageEvents events;
  (void)events.listening("tray-connect");
  (void)events.listening("tray-disconnect");
  // Both listeners are registered, so d1 is handed out at once.
  auto sent = events.deliver("tray-disconnect", "d1");
  ASSERT_EQ(sent.size(), 1u);
  events.page_gone();
  EXPECT_TRUE(events.deliver("tray-connect", "c2").empty());
  // d1 goes back to the front and nothing listens, so nothing is due; held now has d1, then c2.
  EXPECT_TRUE(events.not_delivered(sent[0]).empty());
  // A state event handed back is not held: it returns empty and held stays at 2.
  EXPECT_TRUE(events.not_delivered({"connection-state-changed", "s"}).empty());  // a state is read afresh
  EXPECT_TRUE(events.listening("tray-connect").empty()) << "the Disconnect before it waits for its listener";
  const auto due = events.listening("tray-disconnect");
  // Once tray-disconnect is heard, d1 is released, and c2, already heard, follows it.
  EXPECT_EQ(due, (std::vector<PageEvents::Due>{{"tray-disconnect", "d1"}, {"tray-connect", "c2"}}));
}

}  // namespace
}  // namespace quorvel::shell
