// List updates through the update_adblock_filters command, the real core,
// dispatcher and AdblockService, against the list stand-in
// (tools/list_server) serving lists that shrink or bloat: what the folder
// then holds and what the engine blocks.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "adblock/fake_os_settings.h"
#include "adblock/testing/list_server.h"
#include "commands/testing/command_harness.h"
#include "filter_engine/request.h"
#include "util/log.h"

namespace quorvel::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::kNoBackend;
using testing::text_of;
using testing::read_file;
using testing::CommandHarness;
using testing::HarnessSetup;

constexpr const char* kEasyList = "/easylist/easylist.txt";
constexpr const char* kEasyPrivacy = "/easylist/easyprivacy.txt";

// A list of `rules` network rules "||<tag>-<i>.test^" under a header.
std::string list_of(const std::string& tag, int rules) {
  std::string text = "[Adblock Plus 2.0]\n! Title: " + tag + "\n";
  for (int i = 0; i < rules; ++i) text += "||" + tag + "-" + std::to_string(i) + ".test^\n";
  return text;
}

class ListUpdateTest : public ::testing::Test {
 protected:
  std::unique_ptr<CommandHarness> make(std::uint64_t max_rules_per_list = adblock::kMaxRulesPerList,
                                       std::uint64_t max_rules_total = adblock::kMaxRulesTotal) {
    HarnessSetup setup;
    setup.adblock.make_settings = [s = settings_](std::shared_ptr<platform::CommandRunner>) { return s; };
    setup.adblock.make_rules = [f = firewall_](std::shared_ptr<platform::CommandRunner>) { return f; };
    setup.adblock.root_store = std::make_shared<adblock::testing::MemoryRootStore>();
    setup.adblock.lists = {.hosts = adblock::ListHosts::all(lists_.origin()),
                           .ca_file = lists_.ca_file(),
                           .request_timeout = 20s,
                           .max_rules_per_list = max_rules_per_list,
                           .max_rules_total = max_rules_total};
    auto h = std::make_unique<CommandHarness>(kNoBackend, nullptr, CommandHarness::short_timeouts(), std::move(setup));
    EXPECT_TRUE(h->call("set_adblock_filter_level", R"({"level":"Basic"})"));
    return h;
  }
  // The stand-in answers `path` with `text` until told otherwise.
  void serve(const char* path, const std::string& text) {
    nlohmann::json failure = {{"path", path}, {"mode", "body"}, {"body", text}};
    lists_.fail(failure.dump());
  }
  static fs::path lists_dir(CommandHarness& h) { return h.data_folder() / "adblock" / "filter_lists"; }
  static bool blocks(CommandHarness& h, const std::string& host) {
    return h.on_runtime([](app::Core& core, std::string url) -> boost::asio::awaitable<bool> {
      auto service = co_await core.adblock()->read();
      auto request = filter_engine::FilterRequest::create(url, "https://news.example/", "script");
      if (!request) co_return false;
      auto r = service->engine()->holder()->check_network_request(*request);
      co_return r.matched && !r.exception;
    }(h.core(), "https://" + host + "/ad.js"));
  }

  adblock::testing::ListServer lists_;
  std::shared_ptr<adblock::testing::MemoryProxySettings> settings_ =
      std::make_shared<adblock::testing::MemoryProxySettings>();
  std::shared_ptr<adblock::testing::MemoryFirewall> firewall_ = std::make_shared<adblock::testing::MemoryFirewall>();
};

// 1,000 rules, then 300 (30 %: taken at once), then 60 (6 % of the first,
// a fifth of the stored 300): refused once, taken when the next update's
// download agrees (58 rules of a newer edition).
TEST_F(ListUpdateTest, AListThatReallyShrinksIsTakenByTheSecondAgreeingUpdate) {
  auto h = make();
  serve(kEasyPrivacy, list_of("privacy", 500));
  const fs::path easylist = lists_dir(*h) / "easylist.txt";
  struct Step {
    std::string served;
    std::string stored;  // what easylist.txt holds afterwards
    const char* log;     // a line the update logs
  };
  const std::string full = list_of("full", 1000), thirty = list_of("thirty", 300), six = list_of("six", 60),
                    six_again = list_of("six-b", 58);
  const Step steps[] = {
      {full, full, "Filter list downloaded name=EasyList rules=1000"},
      {thirty, thirty, "Filter list downloaded name=EasyList rules=300"},
      {six, thirty,
       "Filter list rule count collapsed, keeping the stored copy until a second download agrees name=EasyList "
       "rules=60 stored_rules=300"},
      {six_again, six_again,
       "Filter list shrank and a second download agrees, taking it name=EasyList rules=58 first_rules=60 "
       "stored_rules=300"},
  };
  for (const auto& step : steps) {
    serve(kEasyList, step.served);
    log::ScopedCapture capture;
    auto updated = h->call("update_adblock_filters");
    ASSERT_TRUE(updated) << updated.error().display();
    EXPECT_EQ(read_file(easylist), step.stored) << step.log;
    EXPECT_TRUE(capture.contains(step.log)) << step.log;
  }
  EXPECT_TRUE(blocks(*h, "six-b-57.test"));
  EXPECT_FALSE(blocks(*h, "thirty-100.test"));
}

// A collapse that the next download does not repeat is never taken, and a
// later collapse waits for its own second download again.
TEST_F(ListUpdateTest, AOneOffCollapseIsNeverTaken) {
  auto h = make();
  serve(kEasyPrivacy, list_of("privacy", 500));
  const fs::path easylist = lists_dir(*h) / "easylist.txt";
  const std::string full = list_of("full", 1000), cut = list_of("cut", 12), mended = list_of("mended", 990),
                    cut_again = list_of("cut-b", 12);
  const std::pair<std::string, std::string> steps[] = {
      {full, full}, {cut, full}, {mended, mended}, {cut_again, mended}, {list_of("cut-c", 100), mended}};
  for (const auto& [served, stored] : steps) {
    serve(kEasyList, served);
    ASSERT_TRUE(h->call("update_adblock_filters"));
    EXPECT_EQ(read_file(easylist).substr(0, 40), stored.substr(0, 40));
  }
  EXPECT_TRUE(blocks(*h, "mended-989.test"));
}

// A list past the rule bound is never stored, the engine keeps blocking with
// what it had, and the update names the list. A copy past the bound already
// in the folder (an older program took it) is left out of the engine and
// does not hold back a list of a sane size.
TEST_F(ListUpdateTest, ABloatedListIsRefusedAndABloatedStoredCopyDoesNotStick) {
  auto h = make(/*max_rules_per_list=*/5000);
  serve(kEasyPrivacy, list_of("privacy", 500));
  const fs::path easylist = lists_dir(*h) / "easylist.txt";
  const std::string sane = list_of("sane", 1000);
  serve(kEasyList, sane);
  ASSERT_TRUE(h->call("update_adblock_filters"));

  serve(kEasyList, list_of("bloat", 6000));
  {
    log::ScopedCapture capture;
    auto again = h->call("update_adblock_filters");
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_TRUE(capture.contains("Filter list has too many rules, skipping name=EasyList rules=6000 limit=5000"));
    EXPECT_TRUE(capture.contains("failed=\"EasyList (too many rules (6000, limit 5000))\""));
  }
  EXPECT_EQ(read_file(easylist), sane);
  EXPECT_TRUE(blocks(*h, "sane-999.test"));
  EXPECT_FALSE(blocks(*h, "bloat-10.test"));

  // The bloated copy in place, as an older program stored it.
  std::ofstream(easylist, std::ios::binary) << list_of("old-bloat", 6000);
  const std::string smaller = list_of("smaller", 800);
  serve(kEasyList, smaller);
  log::ScopedCapture capture;
  auto taken = h->call("update_adblock_filters");
  ASSERT_TRUE(taken) << taken.error().display();
  EXPECT_EQ(read_file(easylist), smaller) << "a copy the engine leaves out is no measure of a collapse";
  EXPECT_TRUE(blocks(*h, "smaller-799.test"));
  EXPECT_TRUE(blocks(*h, "privacy-499.test"));

  // Placed there again: the engine is built from the others without it.
  std::ofstream(easylist, std::ios::binary) << list_of("old-bloat", 6000);
  lists_.fail(nlohmann::json{{"path", kEasyList}, {"mode", "status"}, {"status", 503}}.dump());
  log::ScopedCapture left_out;
  ASSERT_TRUE(h->call("update_adblock_filters"));
  EXPECT_TRUE(left_out.contains("Filter list has too many rules, left out of the engine file=" + easylist.string() +
                                " rules=6000 limit=5000"));
  EXPECT_FALSE(blocks(*h, "old-bloat-10.test"));
  EXPECT_TRUE(blocks(*h, "privacy-499.test"));
}

// The lists together are bounded too: a list that would take the folder
// past the bound keeps its stored copy; a folder past it (files put there
// by hand) fails the update and the engine in place keeps blocking.
TEST_F(ListUpdateTest, TheListsTogetherStayWithinTheirRuleBound) {
  auto h = make(/*max_rules_per_list=*/5000, /*max_rules_total=*/2500);
  fs::create_directories(lists_dir(*h));
  serve(kEasyList, list_of("first", 1000));
  serve(kEasyPrivacy, list_of("second", 1000));
  ASSERT_TRUE(h->call("update_adblock_filters"));
  ASSERT_TRUE(blocks(*h, "second-999.test"));

  serve(kEasyPrivacy, list_of("grown", 1600));
  {
    log::ScopedCapture capture;
    ASSERT_TRUE(h->call("update_adblock_filters"));
    EXPECT_TRUE(capture.contains("Filter lists would exceed their rule limit, skipping name=EasyPrivacy rules=1600 limit=2500"));
  }
  EXPECT_TRUE(blocks(*h, "second-999.test"));
  EXPECT_FALSE(blocks(*h, "grown-1500.test"));

  // A list of the user's own fills the bound: no list fits beside it, so
  // none is written and the engine stays.
  std::ofstream(lists_dir(*h) / "local.txt", std::ios::binary) << list_of("local", 1000);
  EXPECT_EQ(text_of(h->call("update_adblock_filters")),
            "Failed to update filters: No filter list could be downloaded: EasyList (the lists together would exceed "
            "2500 rules), EasyPrivacy (the lists together would exceed 2500 rules)");
  EXPECT_TRUE(blocks(*h, "second-999.test"));
  EXPECT_FALSE(blocks(*h, "local-1.test"));
}

}  // namespace
}  // namespace quorvel::commands
