/*
 * Tests the command table and the dispatcher through a command harness with no backend. The table
 * tests pin the set of 42 names and check that lookup is exact: case, spacing and a trailing
 * newline all count. They also check that the program's table leaves no name unavailable. The
 * dispatcher tests run every name and compare its answer to an expected text or a "~"-prefixed
 * pattern. They also check that unknown names echo the name as sent, that argument errors name the
 * first bad key before any body runs, and that 50 overlapping invocations are all answered.
 */
#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string_view>
#include <vector>

#include "commands/testing/command_harness.h"

namespace quorvel::commands {
namespace {

using testing::kNoBackend;
using testing::text_of;
using testing::CommandHarness;

// A default-built table finds every name yet reports all 42 as unavailable, so a successful find
// alone does not mean a command is built; adding "ping", which is not in the list, throws
// std::logic_error.
TEST(CommandTableTest, HoldsExactlyTheFortyTwoNames) {
  // The set drops duplicates, so a size of 42 also proves that kCommandNames holds no name twice.
  std::set<std::string_view> names(kCommandNames.begin(), kCommandNames.end());
  EXPECT_EQ(names.size(), 42u);
  CommandTable table;
  for (auto name : kCommandNames) EXPECT_NE(table.find(name), nullptr) << name;
  EXPECT_EQ(table.unavailable().size(), 42u);
  for (const char* other : {"ping", "Connect", "connect ", "", "get_auth_state\n"}) {
    EXPECT_EQ(table.find(other), nullptr) << other;
  }
  EXPECT_THROW(table.add("ping", Command()), std::logic_error);
}

TEST(CommandTableTest, TheProgramsTableLeavesNoNameUnavailable) {
  // make_command_table must fill every slot; any name a group failed to register would show up in
  // this vector.
  EXPECT_EQ(make_command_table().unavailable(), std::vector<std::string_view>{});
}

// Every name through the real core and a fake shell: each runs its command,
// none answers the "not available" text; an argument object that lacks every
// key is refused by the argument rules before the body runs.
TEST(DispatcherTest, EveryNameAnswersThroughTheCore) {
  // One harness serves the whole loop, so state left by one command carries over to the next,
  // which the get_connection_status expectation relies on.
  CommandHarness h(kNoBackend);
  // What each built command answers to {} with no backend and nobody signed in.
  const std::map<std::string, std::string> built = {
      {"login", "invalid args `email` for command `login`: command login missing required key email"},
      {"signup", "invalid args `email` for command `signup`: command signup missing required key email"},
      {"start_oauth_flow",
       "invalid args `provider` for command `start_oauth_flow`: command start_oauth_flow missing required key provider"},
      {"finish_oauth_flow",
       "invalid args `authCode` for command `finish_oauth_flow`: command finish_oauth_flow missing required key authCode"},
      {"logout", "null"},
      {"get_auth_state", "null"},
      {"refresh_auth_token", "Session expired"},
      {"fetch_servers", "Authentication failed: Not logged in"},
      {"get_recommended_server", "null"},
      {"connect", "Authentication failed: Not logged in"},
      {"disconnect", "Not connected"},
      // After the failed connect above, which leaves its error state.
      {"get_connection_status",
       R"({"state":{"error":{"message":"Authentication failed: Not logged in"}},"info":null,"stats":null})"},
      {"ping_servers", "[]"},
      {"load_favorites", "[]"},
      {"save_favorites",
       "invalid args `serverIds` for command `save_favorites`: command save_favorites missing required key serverIds"},
      {"load_recents", "[]"},
      {"save_recents",
       "invalid args `recents` for command `save_recents`: command save_recents missing required key recents"},
      {"load_preferences",
       R"({"auto_connect_on_launch":false,"launch_on_startup":false,"kill_switch_enabled":false,)"
       R"("notifications_enabled":true,"custom_dns":null,"minimize_to_tray_on_close":true,"bonding_mode":"None",)"
       R"("theme":"system"})"},
      {"save_preferences",
       "invalid args `prefs` for command `save_preferences`: command save_preferences missing required key prefs"},
      {"get_bonding_status", "[]"},
      {"set_bonding_mode",
       "invalid args `mode` for command `set_bonding_mode`: command set_bonding_mode missing required key mode"},
      {"toggle_channel_enabled",
       "invalid args `channelId` for command `toggle_channel_enabled`: command toggle_channel_enabled missing "
       "required key channelId"},
      {"enable_adblock",
       "Failed to start adblock: The ad-block root certificate could not be installed where your browsers read it: "
       "No root store on this platform"},
      {"disable_adblock", "null"},
      {"get_adblock_status", R"(~\{"enabled":false,"ca_installed":false,"ca_cert_path":"/.+/adblock/rootCA\.pem"\})"},
      {"get_adblock_stats",
       R"({"requests_total":0,"requests_blocked":0,"bytes_saved":0,"block_rate_percent":0.0,"recent_blocked":[],)"
       R"("debug_logging_enabled":false})"},
      {"install_adblock_ca", "Failed to install Root CA: No root store on this platform"},
      {"get_adblock_ca_path", R"(~"/.+/adblock/rootCA\.pem")"},
      // No list host answers: no list was updated, and the answer says why.
      {"update_adblock_filters", "~Failed to update filters: No filter list could be downloaded: EasyList \\(.+"},
      {"get_adblock_whitelist", "[]"},
      {"add_adblock_whitelist",
       "invalid args `domain` for command `add_adblock_whitelist`: command add_adblock_whitelist missing required key "
       "domain"},
      {"remove_adblock_whitelist",
       "invalid args `domain` for command `remove_adblock_whitelist`: command remove_adblock_whitelist missing "
       "required key domain"},
      {"get_adblock_filter_level", R"("Standard")"},
      {"set_adblock_filter_level",
       "invalid args `level` for command `set_adblock_filter_level`: command set_adblock_filter_level missing "
       "required key level"},
      {"set_adblock_debug_logging",
       "invalid args `enabled` for command `set_adblock_debug_logging`: command set_adblock_debug_logging missing "
       "required key enabled"},
      {"get_adblock_debug_logging", "false"},
      {"reset_adblock_stats", "null"},
      {"check_for_updates", "Updates are not available"},
      {"download_update",
       "invalid args `downloadUrl` for command `download_update`: command download_update missing required key "
       "downloadUrl"},
      {"install_update",
       "invalid args `filePath` for command `install_update`: command install_update missing required key filePath"},
  };
  // Two names are skipped, so 40 of the 42 names are checked here, and the ASSERT below fails as
  // soon as a name lacks an entry in built.
  for (auto name : kCommandNames) {
    // These answer from the machine's interfaces and the public geolocation
    // services; their own tests cover them.
    if (name == "get_local_interfaces" || name == "get_user_location") continue;
    // Only the name is passed, so the harness's default arguments are used; text_of gives one
    // string for both outcomes, so a JSON value such as "null" and an error text are compared the
    // same way.
    auto answer = text_of(h.call(std::string(name)));
    EXPECT_NE(answer, kNotAvailableText) << name;
    ASSERT_EQ(built.count(std::string(name)), 1u) << "no expectation for " << name;
    // "~" marks a pattern, for answers that hold a path or a count.
    const std::string& expected = built.at(std::string(name));
    // A leading "~" marks a regex that must match the whole answer; for example,
    // get_adblock_ca_path must be a quoted path ending in /adblock/rootCA.pem.
    if (expected.starts_with("~")) {
      EXPECT_TRUE(std::regex_match(answer, std::regex(expected.substr(1)))) << name << ": " << answer;
    } else {
      EXPECT_EQ(answer, expected) << name;
    }
  }
}

// No case change, trailing space or dash spelling is folded onto a real name, and the error
// repeats the name exactly, so "connect " yields "Command connect  not found" with the space kept.
TEST(DispatcherTest, UnknownNamesAreNotFoundAsSent) {
  CommandHarness h(kNoBackend);
  for (const char* name : {"Connect", "connect ", "ping", "LOGIN", "get-auth-state"}) {
    auto answer = h.call(name);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error().display(), std::string("Command ") + name + " not found");
  }
}

// Each case breaks one key; the message names the key in its wire spelling (authCode, not
// auth_code) and says either "missing required key" or "invalid type" with the JSON type that was
// found.
TEST(DispatcherTest, ArgumentErrorsNameTheFirstBadKeyAndRunNothing) {
  CommandHarness h(kNoBackend);
  struct Case {
    const char* command;
    const char* args;
    const char* expected;
  };
  // The second login case shows the keys are checked in order: email passes, so password is the
  // key reported.
  const Case cases[] = {
      {"login", R"({"password":"x"})", "invalid args `email` for command `login`: command login missing required key email"},
      {"login", R"({"email":"a@b.c"})",
       "invalid args `password` for command `login`: command login missing required key password"},
      {"login", R"({"email":null,"password":"x"})",
       "invalid args `email` for command `login`: invalid type: null, expected a string"},
      {"signup", R"({"email":"a@b.c","password":12})",
       "invalid args `password` for command `signup`: invalid type: number, expected a string"},
      {"start_oauth_flow", R"({"provider":["google"]})",
       "invalid args `provider` for command `start_oauth_flow`: invalid type: array, expected a string"},
      {"finish_oauth_flow", R"({"auth_code":"abc"})",
       "invalid args `authCode` for command `finish_oauth_flow`: command finish_oauth_flow missing required key authCode"},
  };
  // ASSERT_FALSE stops at the first command that unexpectedly succeeds, because a body that ran
  // could open, store or emit something and spoil the checks after the loop.
  for (const auto& c : cases) {
    auto answer = h.call(c.command, c.args);
    ASSERT_FALSE(answer) << c.command << " " << c.args;
    EXPECT_EQ(answer.error().display(), c.expected);
  }
  // No body ran: nothing opened, stored or announced.
  EXPECT_TRUE(h.opened().empty());
  EXPECT_EQ(h.memory().size(), 0u);
  EXPECT_TRUE(h.events().empty());
}

// Queues 50 invocations at once, alternating fetch_servers for even i and get_auth_state for odd
// i; each answer is stored by its index, so the order of arrival does not matter.
TEST(DispatcherTest, ManyCommandsAtOnceAreAllAnswered) {
  CommandHarness h(kNoBackend);
  // An empty optional marks an answer that has not arrived yet; a slot still empty after spinning
  // fails the test.
  std::vector<std::optional<Result<std::string>>> answers(50);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // The callbacks capture answers by reference, so the vector must outlive every answer; the
    // spin loop below keeps the test alive until each slot is filled.
    h.core().invoke(i % 2 ? "get_auth_state" : "fetch_servers", "{}",
                    [&answers, i](Result<std::string> r) { answers[i].emplace(std::move(r)); });
  }
  // Answers arrive on the fake shell's thread, which `call` turns.
  (void)h.call("get_auth_state");
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // Up to 3000 extra calls per slot turn the shell's thread until that answer arrives; answer 7,
    // for example, is odd and must read "null".
    for (int spin = 0; spin < 3000 && !answers[i]; ++spin) (void)h.call("get_auth_state");
    ASSERT_TRUE(answers[i]) << i;
    EXPECT_EQ(text_of(*answers[i]), i % 2 ? "null" : "Authentication failed: Not logged in");
  }
}

}  // namespace
}  // namespace quorvel::commands
