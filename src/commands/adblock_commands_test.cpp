// The ad-block commands through the real core, dispatcher and AdblockService:
// its proxy listens on a port of its own, the system proxy and the QUIC rule
// are memory doubles, the lists come from the list stand-in
// (tools/list_server) and the root store is a recording double.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "adblock/cert_manager.h"
#include "adblock/fake_os_settings.h"
#include "adblock/testing/list_server.h"
#include "commands/testing/command_harness.h"
#include "filter_engine/request.h"
#include "util/clock.h"
#include "util/log.h"

namespace quorvel::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::kNoBackend;
using testing::text_of;
using testing::read_file;
using testing::CommandHarness;
using testing::HarnessSetup;
using testing::TempFolder;

class AdblockCommandsTest : public ::testing::Test {
 protected:
  // A harness whose service has the memory OS doubles and the list stand-in.
  std::unique_ptr<CommandHarness> make(std::shared_ptr<Clock> clock = nullptr, fs::path data_folder = {}) {
    HarnessSetup setup;
    setup.adblock.clock = std::move(clock);
    setup.adblock.make_settings = [s = settings_](std::shared_ptr<platform::CommandRunner>) { return s; };
    setup.adblock.make_rules = [f = firewall_](std::shared_ptr<platform::CommandRunner>) { return f; };
    setup.adblock.root_store = root_store_;
    setup.adblock.lists = {.hosts = adblock::ListHosts::all(lists_.origin()), .ca_file = lists_.ca_file(),
                           .request_timeout = 20s};
    return std::make_unique<CommandHarness>(kNoBackend, nullptr, CommandHarness::short_timeouts(), std::move(setup),
                                            std::move(data_folder));
  }
  static fs::path lists_dir(CommandHarness& h) { return h.data_folder() / "adblock" / "filter_lists"; }
  static fs::path whitelist_file(CommandHarness& h) { return h.data_folder() / "adblock" / "whitelist.json"; }

  // Distinct list paths the stand-in was asked for since the last call.
  std::set<std::string> list_requests() {
    auto log = nlohmann::json::parse(lists_.control("GET", "/__test/log"));
    lists_.control("DELETE", "/__test/log");
    std::set<std::string> paths;
    for (const auto& entry : log) paths.insert(entry["path"].get<std::string>());
    return paths;
  }

  adblock::testing::ListServer lists_;
  std::shared_ptr<adblock::testing::MemoryProxySettings> settings_ =
      std::make_shared<adblock::testing::MemoryProxySettings>();
  std::shared_ptr<adblock::testing::MemoryFirewall> firewall_ = std::make_shared<adblock::testing::MemoryFirewall>();
  std::shared_ptr<adblock::testing::MemoryRootStore> root_store_ =
      std::make_shared<adblock::testing::MemoryRootStore>();
};

// The HTTP status curl got for `url` through the proxy at `proxy` (host:port).
int fetch_through(const std::string& proxy, const std::string& url) {
  const std::string command =
      "curl -s -o /dev/null -w '%{http_code}' --max-time 10 --noproxy '' -x 'http://" + proxy + "' '" + url + "'";
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return -1;
  char buffer[16] = {};
  const bool read = std::fgets(buffer, sizeof buffer, out) != nullptr;
  ::pclose(out);
  return read ? std::atoi(buffer) : -1;
}

// Where the running proxy listens ("127.0.0.1:port"), empty when none runs.
std::string proxy_endpoint_of(CommandHarness& h) {
  return h.on_runtime([](app::Core& core) -> boost::asio::awaitable<std::string> {
    auto service = co_await core.adblock()->read();
    auto at = service->proxy_endpoint();
    co_return at ? "127.0.0.1:" + std::to_string(at->port()) : std::string();
  }(h.core()));
}

ordered_json stats_of(CommandHarness& h) { return ordered_json::parse(*h.call("get_adblock_stats")); }

// Statistics are counted by a short task per request: waits (bounded) for
// the count to arrive.
ordered_json stats_when_counted(CommandHarness& h, std::uint64_t total) {
  const auto give_up = std::chrono::steady_clock::now() + testing::scaled(10s);
  auto stats = stats_of(h);
  while (stats["requests_total"].get<std::uint64_t>() < total && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
    stats = stats_of(h);
  }
  return stats;
}

TEST_F(AdblockCommandsTest, EnableBlocksCountsWhitelistsAndDisableRestoresTheProxySetting) {
  auto h = make();
  // A list of our own on disk: the start loads it and downloads nothing.
  fs::create_directories(lists_dir(*h));
  std::ofstream(lists_dir(*h) / "local.txt") << "||ads.quorvel-test.example^\n";
  settings_->state.server = "corp-proxy:3128";  // the user's own setting, off

  EXPECT_EQ(text_of(h->call("enable_adblock")), "null");
  EXPECT_TRUE(list_requests().empty()) << "lists on disk: no download at start";
  EXPECT_EQ(text_of(h->call("enable_adblock")), "null") << "enabling a running service changes nothing";
  auto status = ordered_json::parse(*h->call("get_adblock_status"));
  EXPECT_EQ(status["enabled"], true);
  ASSERT_TRUE(settings_->state.enabled);
  auto endpoint = proxy_endpoint_of(*h);
  ASSERT_FALSE(endpoint.empty());

  // An ad is answered by the proxy itself; the statistics count it.
  EXPECT_EQ(fetch_through(endpoint, "http://ads.quorvel-test.example/banner.gif"), 200);
  auto stats = stats_when_counted(*h, 1);
  EXPECT_EQ(stats["requests_total"], 1);
  EXPECT_EQ(stats["requests_blocked"], 1);
  EXPECT_EQ(stats["block_rate_percent"], 100.0);
  ASSERT_EQ(stats["recent_blocked"].size(), 1u);
  EXPECT_EQ(stats["recent_blocked"][0]["url"], "http://ads.quorvel-test.example/banner.gif");
  EXPECT_EQ(stats["recent_blocked"][0]["filter_rule"], "||ads.quorvel-test.example^");

  // Whitelisted, the same request goes upstream (a name that resolves
  // nowhere: the proxy's own error, not the stub) and is not blocked.
  EXPECT_EQ(text_of(h->call("add_adblock_whitelist", R"({"domain":"ads.quorvel-test.example"})")), "null");
  EXPECT_NE(fetch_through(endpoint, "http://ads.quorvel-test.example/banner.gif"), 200);
  stats = stats_when_counted(*h, 2);
  EXPECT_EQ(stats["requests_total"], 2);
  EXPECT_EQ(stats["requests_blocked"], 1);
  EXPECT_EQ(stats["block_rate_percent"], 50.0);

  EXPECT_EQ(text_of(h->call("disable_adblock")), "null");
  EXPECT_EQ(ordered_json::parse(*h->call("get_adblock_status"))["enabled"], false);
  EXPECT_FALSE(settings_->state.enabled);
  EXPECT_EQ(settings_->state.server, std::optional<std::string>("corp-proxy:3128")) << "the user's setting is back";
  EXPECT_NE(fetch_through(endpoint, "http://ads.quorvel-test.example/banner.gif"), 200) << "nothing listens any more";
  EXPECT_EQ(text_of(h->call("disable_adblock")), "null") << "disabling a stopped service changes nothing";
}

// A settings store that ends its writes as done and keeps none of them:
// the disable must not answer success, nor leave the desktop pointing at a
// proxy that stopped, nor lose the user's saved values; sign-out and Quit
// keep them too, and the next start puts them back.
TEST_F(AdblockCommandsTest, ADisableWhoseRestoreDidNotTakeSaysSoAndTheProxyServesOn) {
  TempFolder data;  // outlives both runs of the program
  auto h = make(nullptr, data.path());
  fs::create_directories(lists_dir(*h));
  std::ofstream(lists_dir(*h) / "local.txt") << "||ads.quorvel-test.example^\n";
  const platform::SystemProxyState users{true, "corp-proxy:3128", "corp.example"};  // the user's own manual proxy
  settings_->state = users;
  const fs::path saved = data.path() / "adblock" / adblock::kSavedProxyFileName;
  ASSERT_EQ(text_of(h->call("enable_adblock")), "null");
  auto endpoint = proxy_endpoint_of(*h);
  ASSERT_FALSE(endpoint.empty());
  const auto ours = settings_->state;
  ASSERT_NE(ours.server, users.server);

  settings_->drop_writes = true;
  EXPECT_EQ(text_of(h->call("disable_adblock")), std::string(adblock::kProxyNotPutBack));
  EXPECT_EQ(ordered_json::parse(*h->call("get_adblock_status"))["enabled"], true) << "the switch shows what is on";
  EXPECT_EQ(settings_->state.server, ours.server);
  EXPECT_TRUE(fs::exists(saved)) << "the user's values are kept";
  EXPECT_EQ(fetch_through(endpoint, "http://ads.quorvel-test.example/banner.gif"), 200)
      << "the proxy the settings still name keeps serving";
  EXPECT_EQ(text_of(h->call("logout")), "null") << "signing out goes on";
  EXPECT_EQ(ordered_json::parse(*h->call("get_adblock_status"))["enabled"], true);
  EXPECT_TRUE(fs::exists(saved));
  h.reset();  // Quit: the orderly stop, then the service goes with the program
  EXPECT_TRUE(fs::exists(saved)) << "Quit kept the user's values too";
  EXPECT_EQ(settings_->state.server, ours.server);

  // The next ordinary start, with a store that takes writes again.
  settings_->drop_writes = false;
  h = make(nullptr, data.path());
  EXPECT_EQ(settings_->state.enabled, users.enabled);
  EXPECT_EQ(settings_->state.server, users.server) << "the user's manual proxy is back";
  EXPECT_EQ(settings_->state.bypass, users.bypass);
  EXPECT_FALSE(fs::exists(saved));
}

TEST_F(AdblockCommandsTest, LevelsDecideWhichListsAnUpdateFetches) {
  auto h = make();
  EXPECT_EQ(*h->call("get_adblock_filter_level"), R"("Standard")");
  struct Step {
    const char* level;  // nullptr: keep the level of the start
    std::size_t lists;
  };
  std::uint64_t rules_after_strict = 0;
  for (const Step step : {Step{nullptr, 10}, Step{"Strict", 17}, Step{"Basic", 2}}) {
    if (step.level) {
      log::ScopedCapture capture;
      const std::string args = std::string(R"({"level":")") + step.level + R"("})";
      EXPECT_EQ(text_of(h->call("set_adblock_filter_level", args)), "null");
      EXPECT_TRUE(capture.contains("Filter level changed level=" + std::string(step.level)));
      EXPECT_EQ(*h->call("get_adblock_filter_level"), std::string("\"") + step.level + "\"");
    }
    log::ScopedCapture capture;
    auto rules = h->call("update_adblock_filters");
    ASSERT_TRUE(rules) << rules.error().display();
    EXPECT_EQ(list_requests().size(), step.lists) << (step.level ? step.level : "Standard");
    EXPECT_TRUE(capture.contains("Manual filter list update complete lists=" + std::to_string(step.lists)));
    const auto count = std::stoull(*rules);
    if (step.level && std::string(step.level) == "Strict") rules_after_strict = count;
    // Lists of a higher level stay on disk and keep being loaded.
    if (step.level && std::string(step.level) == "Basic") {
      EXPECT_EQ(count, rules_after_strict);
    }
  }

  // Names are exact; a refused one leaves the level as it was.
  for (const char* bad : {"basic", "STRICT", "", "Basic "}) {
    const std::string args = ordered_json{{"level", bad}}.dump();
    EXPECT_EQ(text_of(h->call("set_adblock_filter_level", args)),
              std::string("Failed to set filter level: Invalid filter level: ") + bad);
  }
  EXPECT_EQ(*h->call("get_adblock_filter_level"), R"("Basic")");
  EXPECT_EQ(text_of(h->call("set_adblock_filter_level", R"({"level":3})")),
            "invalid args `level` for command `set_adblock_filter_level`: invalid type: number, expected a string");
}

TEST_F(AdblockCommandsTest, UpdatesThatOverlapTakeTurnsAndLeaveWholeLists) {
  auto h = make();
  ASSERT_TRUE(h->call("set_adblock_filter_level", R"({"level":"Basic"})"));
  auto answers = h->call_all({{"update_adblock_filters", "{}"}, {"update_adblock_filters", "{}"},
                              {"update_adblock_filters", "{}"}});
  for (const auto& a : answers) ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(*answers[0], *answers[1]);
  EXPECT_EQ(*answers[1], *answers[2]);
  // Every list on disk is whole: the same bytes as the stand-in serves.
  HttpClient client({.ca_file = lists_.ca_file()});
  for (const char* path : {"/easylist/easylist.txt", "/easylist/easyprivacy.txt"}) {
    auto served = client.send_blocking({.url = lists_.origin() + path});
    ASSERT_TRUE(served) << path;
    bool found = false;
    for (const auto& entry : fs::directory_iterator(lists_dir(*h))) {
      if (read_file(entry.path()) == served->body) found = true;
    }
    EXPECT_TRUE(found) << path << " is not on disk whole";
  }
}

TEST_F(AdblockCommandsTest, WhitelistChangesAreValidatedNormalisedAndWrittenWhole) {
  auto h = make();
  EXPECT_EQ(*h->call("get_adblock_whitelist"), "[]");
  EXPECT_EQ(text_of(h->call("add_adblock_whitelist", R"({"domain":"  News.Example.COM \t"})")), "null");
  EXPECT_EQ(read_file(whitelist_file(*h)), "[\n  \"news.example.com\"\n]");
  {
    log::ScopedCapture capture;
    EXPECT_EQ(text_of(h->call("add_adblock_whitelist", R"({"domain":"NEWS.example.com"})")), "null");
    EXPECT_FALSE(capture.contains("Whitelist updated")) << "an entry already there: nothing done";
  }

  // Refused texts name themselves and change nothing on disk.
  const std::string before = read_file(whitelist_file(*h));
  for (const char* bad : {"", "   ", "not a domain", "a/b.example", "evil.example\r\n||x^", "-x.example"}) {
    const std::string args = ordered_json{{"domain", bad}}.dump();
    auto answer = text_of(h->call("add_adblock_whitelist", args));
    EXPECT_TRUE(answer.starts_with("Failed to add to whitelist: Invalid domain: ")) << bad << ": " << answer;
    EXPECT_EQ(read_file(whitelist_file(*h)), before) << bad;
  }
  EXPECT_EQ(text_of(h->call("add_adblock_whitelist", R"({"domain":"not a domain"})")),
            "Failed to add to whitelist: Invalid domain: not a domain");

  // Parallel adds all land, each file written whole.
  std::vector<std::pair<std::string, std::string>> adds;
  for (int i = 0; i < 20; ++i) adds.emplace_back("add_adblock_whitelist", R"({"domain":"site)" + std::to_string(i) + R"(.example"})");
  for (const auto& a : h->call_all(adds)) EXPECT_EQ(text_of(a), "null");
  auto list = ordered_json::parse(*h->call("get_adblock_whitelist"));
  EXPECT_EQ(list.size(), 21u);
  EXPECT_EQ(ordered_json::parse(read_file(whitelist_file(*h))), list);

  // Removal ignores case but not blanks; an absent name still answers null.
  EXPECT_EQ(text_of(h->call("remove_adblock_whitelist", R"({"domain":" news.example.com"})")), "null");
  EXPECT_EQ(ordered_json::parse(*h->call("get_adblock_whitelist")).size(), 21u);
  EXPECT_EQ(text_of(h->call("remove_adblock_whitelist", R"({"domain":"NEWS.Example.com"})")), "null");
  list = ordered_json::parse(*h->call("get_adblock_whitelist"));
  EXPECT_EQ(list.size(), 20u);
  EXPECT_EQ(std::count(list.begin(), list.end(), "news.example.com"), 0);
  EXPECT_EQ(text_of(h->call("remove_adblock_whitelist", R"({"domain":"absent.example"})")), "null");

  // A damaged file reads as empty.
  std::ofstream(whitelist_file(*h), std::ios::trunc) << R"({"not":"a list"})";
  EXPECT_EQ(*h->call("get_adblock_whitelist"), "[]");
}

TEST_F(AdblockCommandsTest, DebugSwitchAndResetKeepWhatTheOtherOwns) {
  auto h = make();
  EXPECT_EQ(*h->call("get_adblock_debug_logging"), "false");
  {
    log::ScopedCapture capture;
    EXPECT_EQ(text_of(h->call("set_adblock_debug_logging", R"({"enabled":true})")), "null");
    EXPECT_TRUE(capture.contains("Adblock debug logging toggled enabled=true"));
  }
  EXPECT_EQ(*h->call("get_adblock_debug_logging"), "true");
  EXPECT_EQ(text_of(h->call("reset_adblock_stats")), "null");
  auto stats = stats_of(*h);
  EXPECT_EQ(stats["requests_total"], 0);
  EXPECT_EQ(stats["debug_logging_enabled"], true) << "a reset leaves the debug switch";
  EXPECT_EQ(text_of(h->call("set_adblock_debug_logging", R"({"enabled":"yes"})")),
            "invalid args `enabled` for command `set_adblock_debug_logging`: invalid type: string, expected a boolean");
  EXPECT_EQ(*h->call("get_adblock_debug_logging"), "true");
}

TEST_F(AdblockCommandsTest, CaStateComesFromTheRootStore) {
  auto h = make();
  auto status = ordered_json::parse(*h->call("get_adblock_status"));
  EXPECT_EQ(status["ca_installed"], false);
  const std::string path = ordered_json::parse(*h->call("get_adblock_ca_path")).get<std::string>();
  EXPECT_EQ(status["ca_cert_path"], path);
  EXPECT_EQ(fs::path(path), h->data_folder() / "adblock" / "rootCA.pem");
  EXPECT_TRUE(fs::exists(path));

  root_store_->fail = "certutil failed: SEC_ERROR_BAD_DATABASE";
  EXPECT_EQ(text_of(h->call("install_adblock_ca")), "Failed to install Root CA: certutil failed: SEC_ERROR_BAD_DATABASE");
  EXPECT_EQ(ordered_json::parse(*h->call("get_adblock_status"))["ca_installed"], false);

  // A root of an earlier pair, of the same name, is not this one.
  root_store_->fail.reset();
  root_store_->keep("-----BEGIN CERTIFICATE-----\r\nan earlier pair's root\r\n-----END CERTIFICATE-----\r\n");
  EXPECT_EQ(ordered_json::parse(*h->call("get_adblock_status"))["ca_installed"], false);
  EXPECT_EQ(text_of(h->call("install_adblock_ca")),
            "\"Root CA installed to the user's NSS certificate database.\"");
  ASSERT_EQ(root_store_->kept().size(), 2u);
  EXPECT_EQ(root_store_->kept()[1], read_file(path));
  EXPECT_EQ(ordered_json::parse(*h->call("get_adblock_status"))["ca_installed"], true);

  // An install the store did not keep is no install.
  auto fresh = std::make_shared<adblock::testing::MemoryRootStore>();
  root_store_ = fresh;
  auto other = make();
  fresh->drop_installs = true;
  EXPECT_EQ(text_of(other->call("install_adblock_ca")),
            "Failed to install Root CA: The root store does not hold the root certificate after the install");
  EXPECT_EQ(ordered_json::parse(*other->call("get_adblock_status"))["ca_installed"], false);
}

TEST_F(AdblockCommandsTest, AReadWaitsForAStartThatIsDownloading) {
  auto h = make();
  lists_.fail(R"({"path": "/easylist/easylist.txt", "mode": "stall", "seconds": 2})");
  std::optional<Result<std::string>> started, stats;
  h->send("enable_adblock", "{}", [&](Result<std::string> r) { started.emplace(std::move(r)); });
  // Once the start is in its first download (it holds the write side), the
  // statistics are asked for; they answer only once the stalled list is
  // through. (The two answers are posted from different runtime threads,
  // so their order of arrival says nothing.)
  auto asked_for_easylist = [&] {
    return lists_.control("GET", "/__test/log").find("/easylist/easylist.txt") != std::string::npos;
  };
  ASSERT_TRUE(h->pump_until([&] { return asked_for_easylist() || started; }));
  ASSERT_FALSE(started) << "the start did not wait for the stalled list";
  const auto asked = std::chrono::steady_clock::now();
  h->send("get_adblock_stats", "{}", [&](Result<std::string> r) { stats.emplace(std::move(r)); });
  ASSERT_TRUE(h->pump_until([&] { return stats.has_value(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 1s) << "the statistics did not wait for the start";
  ASSERT_TRUE(*stats);
  ASSERT_TRUE(h->pump_until([&] { return started.has_value(); }));
  EXPECT_EQ(text_of(*started), "null");
  EXPECT_EQ(ordered_json::parse(*h->call("get_adblock_status"))["enabled"], true);
  EXPECT_EQ(text_of(h->call("disable_adblock")), "null");
}

// A list host that sends a byte a second: the switch and the level answer
// at once and cancel the update, which then answers too.
TEST_F(AdblockCommandsTest, ADrippingListHostHoldsUpNeitherTheSwitchNorTheLevel) {
  auto h = make();
  fs::create_directories(lists_dir(*h));
  std::ofstream(lists_dir(*h) / "local.txt") << "||ads.quorvel-test.example^\n";
  ASSERT_EQ(text_of(h->call("enable_adblock")), "null");
  lists_.fail(R"({"path": "/easylist/easylist.txt", "mode": "drip"})");
  auto asked_for_easylist = [&] {
    return lists_.control("GET", "/__test/log").find("/easylist/easylist.txt") != std::string::npos;
  };
  for (const char* command : {"set_adblock_filter_level", "disable_adblock"}) {
    lists_.control("DELETE", "/__test/log");
    std::optional<Result<std::string>> update;
    h->send("update_adblock_filters", "{}", [&](Result<std::string> r) { update.emplace(std::move(r)); });
    ASSERT_TRUE(h->pump_until(asked_for_easylist)) << command;
    std::this_thread::sleep_for(300ms);  // a few bytes in
    const auto asked = std::chrono::steady_clock::now();
    const std::string args = std::string(command) == "disable_adblock" ? "{}" : R"({"level":"Strict"})";
    EXPECT_EQ(text_of(h->call(command, args)), "null") << command;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, testing::scaled(1s)) << command << " waited for the update";
    ASSERT_TRUE(h->pump_until([&] { return update.has_value(); }, 5s)) << command << ": the update was not cancelled";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, testing::scaled(2500ms)) << command;
    EXPECT_EQ(text_of(*update), "Failed to update filters: Filter list download cancelled") << command;
  }
  EXPECT_EQ(ordered_json::parse(*h->call("get_adblock_status"))["enabled"], false);
  EXPECT_FALSE(fs::exists(lists_dir(*h) / "easylist.txt")) << "nothing of the cut list is stored";
}

// The first enable (no lists on disk) against a list host that sends a byte
// a second: it holds the write side of the service's lock through its
// download, which a disable, a level change and the orderly stop call off
// before they wait for that lock, and which ends at its deadline anyway.
class FirstEnableTest : public AdblockCommandsTest {
 protected:
  std::unique_ptr<CommandHarness> make_dripping(std::chrono::milliseconds deadline = 90s) {
    HarnessSetup setup;
    setup.adblock.make_settings = [s = settings_](std::shared_ptr<platform::CommandRunner>) { return s; };
    setup.adblock.make_rules = [f = firewall_](std::shared_ptr<platform::CommandRunner>) { return f; };
    setup.adblock.root_store = std::make_shared<adblock::testing::MemoryRootStore>();
    // Each list would take its whole request timeout.
    setup.adblock.lists = {.hosts = adblock::ListHosts::all(lists_.origin()), .ca_file = lists_.ca_file(),
                           .request_timeout = 60s};
    setup.adblock.first_download_deadline = deadline;
    lists_.fail(R"({"path": "*", "mode": "drip"})");
    return std::make_unique<CommandHarness>(kNoBackend, nullptr, CommandHarness::short_timeouts(), std::move(setup));
  }
  // Sends enable_adblock and returns once its first download is under way.
  void enable_until_downloading(CommandHarness& h) {
    h.send("enable_adblock", "{}", [this](Result<std::string> r) { started_.emplace(std::move(r)); });
    auto downloading = [&] {
      return lists_.control("GET", "/__test/log").find("/easylist/easylist.txt") != std::string::npos;
    };
    ASSERT_TRUE(h.pump_until([&] { return downloading() || started_.has_value(); }));
    ASSERT_FALSE(started_) << "the start did not wait for its lists";
    std::this_thread::sleep_for(300ms);  // a few bytes in
  }
  // Sends `command` and waits (bounded well below one list's request
  // timeout) for its answer and the start's; prints how long each took.
  std::optional<Result<std::string>> answer_of(CommandHarness& h, const std::string& command, const std::string& args) {
    std::optional<Result<std::string>> answer;
    const auto asked = std::chrono::steady_clock::now();
    h.send(command, args, [&](Result<std::string> r) { answer.emplace(std::move(r)); });
    EXPECT_TRUE(h.pump_until([&] { return answer.has_value() && started_.has_value(); }, 15s))
        << command << " or the start waited for the dripping lists";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    std::printf("figure: %s answered with the start %lld ms after it was sent (bound 15 s; one list: 60 s)\n",
                command.c_str(), static_cast<long long>(took.count()));
    return answer;
  }

  std::optional<Result<std::string>> started_;
};

TEST_F(FirstEnableTest, ADisableCallsTheStartOff) {
  auto h = make_dripping();
  enable_until_downloading(*h);
  auto disabled = answer_of(*h, "disable_adblock", "{}");
  ASSERT_TRUE(disabled && started_);
  EXPECT_EQ(text_of(*disabled), "null");
  EXPECT_EQ(text_of(*started_), "Failed to start adblock: Adblock start was called off");
  EXPECT_EQ(ordered_json::parse(*h->call("get_adblock_status"))["enabled"], false);
  EXPECT_FALSE(settings_->state.enabled) << "nothing was switched on";
}

// The page's status read holds the read side when the first enable comes,
// so the enable waits for its turn, and a disable follows at once: its
// call-off comes before the start has begun, and must reach it all the
// same.
TEST_F(FirstEnableTest, ADisableWhileTheEnableWaitsForItsTurnCallsTheStartOff) {
  auto h = make_dripping();
  auto lock = h->core().adblock();
  auto status_read = lock->try_read();
  ASSERT_TRUE(status_read);
  h->send("enable_adblock", "{}", [this](Result<std::string> r) { started_.emplace(std::move(r)); });
  ASSERT_TRUE(h->pump_until([&] { return lock->core().waiting() == 1; }, 5s)) << "the enable waits for its turn";
  std::optional<Result<std::string>> disabled;
  const auto asked = std::chrono::steady_clock::now();
  h->send("disable_adblock", "{}", [&](Result<std::string> r) { disabled.emplace(std::move(r)); });
  ASSERT_TRUE(h->pump_until([&] { return lock->core().waiting() == 2; }, 5s)) << "the disable waits behind it";
  status_read->unlock();
  ASSERT_TRUE(h->pump_until([&] { return disabled.has_value() && started_.has_value(); }, 15s))
      << "the start went on into the dripping lists";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  std::printf("figure: the disable answered %lld ms after it was sent (bound 2 s; one list: 60 s)\n",
              static_cast<long long>(took.count()));
  EXPECT_LT(took, testing::scaled(2s));
  EXPECT_EQ(text_of(*disabled), "null");
  EXPECT_EQ(text_of(*started_), "Failed to start adblock: Adblock start was called off");
  EXPECT_EQ(ordered_json::parse(*h->call("get_adblock_status"))["enabled"], false);
  EXPECT_FALSE(settings_->state.enabled) << "nothing was switched on";
}

// Runs one command through the dispatcher as the `arrival`-th command the
// core was sent: what the runtime's threads make of commands sent in a row
// when their coroutines start out of the order they were sent in.
Result<std::string> run_as_sent(CommandHarness& h, const std::string& name, std::uint64_t arrival) {
  auto dispatcher = make_dispatcher(CommandDeps{});
  return h.on_runtime([&]() -> boost::asio::awaitable<Result<std::string>> {
    app::CommandContext context{h.core(), h.core(), name, arrival};
    auto result = co_await dispatcher(name, ordered_json::object(), context);
    if (!result) co_return std::move(result).error();
    co_return result->dump();
  }());
}

// The page sends enable and disable in a row; whichever coroutine the
// runtime starts first, the command sent last decides.
TEST_F(AdblockCommandsTest, TheSwitchSentLastWinsWhicheverCommandRunsFirst) {
  struct Row {
    const char* name;
    std::uint64_t enable_sent, disable_sent;
    const char* enable_answer;
    bool enabled;
  };
  for (const Row row : {Row{"enable, then disable, whose coroutine ran first", 1, 2,
                            "Failed to start adblock: Adblock start was called off", false},
                        Row{"disable, then enable, whose coroutine ran first", 4, 3, "null", true}}) {
    auto h = make();
    fs::create_directories(lists_dir(*h));
    std::ofstream(lists_dir(*h) / "local.txt") << "||ads.quorvel-test.example^\n";
    if (row.enable_sent < row.disable_sent) {
      EXPECT_EQ(text_of(run_as_sent(*h, "disable_adblock", row.disable_sent)), "null") << row.name;
      EXPECT_EQ(text_of(run_as_sent(*h, "enable_adblock", row.enable_sent)), row.enable_answer) << row.name;
    } else {
      EXPECT_EQ(text_of(run_as_sent(*h, "enable_adblock", row.enable_sent)), row.enable_answer) << row.name;
      EXPECT_EQ(text_of(run_as_sent(*h, "disable_adblock", row.disable_sent)), "null") << row.name;
    }
    EXPECT_EQ(ordered_json::parse(*h->call("get_adblock_status"))["enabled"], row.enabled) << row.name;
    EXPECT_EQ(settings_->state.enabled, row.enabled) << row.name;
    EXPECT_EQ(text_of(run_as_sent(*h, "disable_adblock", 5)), "null") << row.name;
    EXPECT_FALSE(settings_->state.enabled) << row.name;
  }
}

TEST_F(FirstEnableTest, ALevelChangeEndsTheDownloadAndTheStartGoesOnWithTheEmbeddedList) {
  auto h = make_dripping();
  log::ScopedCapture capture;
  enable_until_downloading(*h);
  auto set = answer_of(*h, "set_adblock_filter_level", R"({"level":"Strict"})");
  ASSERT_TRUE(set && started_);
  EXPECT_EQ(text_of(*set), "null");
  EXPECT_EQ(text_of(*started_), "null");
  EXPECT_TRUE(capture.contains(
      "Initial filter list download failed, using embedded list error=\"Filter list download cancelled\""));
  EXPECT_EQ(*h->call("get_adblock_filter_level"), R"("Strict")");
  EXPECT_EQ(ordered_json::parse(*h->call("get_adblock_status"))["enabled"], true);
  EXPECT_TRUE(settings_->state.enabled);
  EXPECT_EQ(text_of(h->call("disable_adblock")), "null");
}

TEST_F(FirstEnableTest, TheOrderlyStopCallsTheStartOffWithinItsDeadline) {
  auto h = make_dripping();
  enable_until_downloading(*h);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(h->core().stop(asked + 5s)) << "the clean-up did not finish within the stop's deadline";
  std::printf("figure: the orderly stop took %lld ms (deadline 5 s)\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()));
  EXPECT_FALSE(settings_->state.enabled) << "nothing is left switched on";
}

TEST_F(FirstEnableTest, TheFirstDownloadEndsAtItsDeadlineAndTheStartGoesOn) {
  auto h = make_dripping(2s);
  log::ScopedCapture capture;
  enable_until_downloading(*h);
  ASSERT_TRUE(h->pump_until([&] { return started_.has_value(); }, 20s)) << "the download went on past its deadline";
  EXPECT_EQ(text_of(*started_), "null");
  EXPECT_TRUE(capture.contains(
      "Initial filter list download failed, using embedded list error=\"Not complete within 2 s\""));
  EXPECT_EQ(ordered_json::parse(*h->call("get_adblock_status"))["enabled"], true);
  const bool embedded_blocks = h->on_runtime([](app::Core& core) -> boost::asio::awaitable<bool> {
    auto service = co_await core.adblock()->read();
    auto request = filter_engine::FilterRequest::create("https://doubleclick.net/ad.js", "https://news.example/", "script");
    if (!request) co_return false;
    auto r = service->engine()->holder()->check_network_request(*request);
    co_return r.matched && !r.exception;
  }(h->core()));
  EXPECT_TRUE(embedded_blocks) << "the embedded list is in the engine";
  EXPECT_EQ(text_of(h->call("disable_adblock")), "null");
}

// A captive portal answers every list with its page: the stored lists stay,
// and the update names the lists it could not refresh.
TEST_F(AdblockCommandsTest, AnHtmlReplyKeepsTheStoredListAndTheUpdateNamesIt) {
  auto h = make();
  ASSERT_TRUE(h->call("set_adblock_filter_level", R"({"level":"Basic"})"));
  auto first = h->call("update_adblock_filters");
  ASSERT_TRUE(first) << first.error().display();
  const std::string easylist = read_file(lists_dir(*h) / "easylist.txt");
  std::string portal = "<!DOCTYPE html>\\n<html><head><title>Hotel Wi-Fi</title></head><body>\\n";
  for (int i = 0; i < 24; ++i) portal += "<p>Accept the terms to browse " + std::to_string(i) + "</p>\\n";
  lists_.fail(R"({"path": "/easylist/easylist.txt", "mode": "body", "body": ")" + portal + R"("})");
  log::ScopedCapture capture;
  auto again = h->call("update_adblock_filters");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, R"({"rules":)" + *first + R"(,"failed":[{"name":"EasyList","reason":"an HTML document"}]})")
      << "the same lists, so the same rules, and the list that was not refreshed";
  EXPECT_EQ(read_file(lists_dir(*h) / "easylist.txt"), easylist);
  EXPECT_TRUE(capture.contains("Downloaded text is not a filter list, skipping name=EasyList reason=\"an HTML document\""));
  EXPECT_TRUE(capture.contains("Manual filter list update complete lists=1 rules=" + *first +
                               " failed=\"EasyList (an HTML document)\""));
  // Every list answered so: nothing was updated, and the answer says why.
  lists_.fail(R"({"path": "*", "mode": "body", "body": ")" + portal + R"("})");
  EXPECT_EQ(text_of(h->call("update_adblock_filters")),
            "Failed to update filters: No filter list could be downloaded: EasyList (an HTML document), EasyPrivacy "
            "(an HTML document)");
  EXPECT_EQ(read_file(lists_dir(*h) / "easylist.txt"), easylist);
}

// The lists folder may hold only so much: past it an update fails and the
// engine in place keeps blocking.
TEST_F(AdblockCommandsTest, AnUpdatePastTheSizeLimitKeepsTheOldEngine) {
  HarnessSetup setup;
  setup.adblock.make_settings = [s = settings_](std::shared_ptr<platform::CommandRunner>) { return s; };
  setup.adblock.make_rules = [f = firewall_](std::shared_ptr<platform::CommandRunner>) { return f; };
  setup.adblock.root_store = std::make_shared<adblock::testing::MemoryRootStore>();
  setup.adblock.lists = {.hosts = adblock::ListHosts::all(lists_.origin()), .ca_file = lists_.ca_file(),
                         .request_timeout = 20s, .max_total_bytes = 4 << 20};
  auto h = std::make_unique<CommandHarness>(kNoBackend, nullptr, CommandHarness::short_timeouts(), std::move(setup));
  ASSERT_TRUE(h->call("set_adblock_filter_level", R"({"level":"Basic"})"));
  fs::create_directories(lists_dir(*h));
  std::ofstream(lists_dir(*h) / "local.txt") << "||ads.quorvel-test.example^\n";
  auto first = h->call("update_adblock_filters");
  ASSERT_TRUE(first) << first.error().display();
  auto blocks = [&h](const std::string& url) {
    return h->on_runtime([](app::Core& core, std::string url) -> boost::asio::awaitable<bool> {
      auto service = co_await core.adblock()->read();
      auto request = filter_engine::FilterRequest::create(url, "https://news.example/", "script");
      if (!request) co_return false;
      auto r = service->engine()->holder()->check_network_request(*request);
      co_return r.matched && !r.exception;
    }(h->core(), url));
  };
  ASSERT_TRUE(blocks("https://ads.quorvel-test.example/ad.js"));
  // Something else filled the folder past the limit.
  std::ofstream(lists_dir(*h) / "huge.txt") << std::string(5 << 20, '!');
  EXPECT_EQ(text_of(h->call("update_adblock_filters")),
            "Failed to update filters: No filter list could be downloaded: EasyList (the lists together would exceed "
            "4194304 bytes), EasyPrivacy (the lists together would exceed 4194304 bytes)");
  EXPECT_TRUE(blocks("https://ads.quorvel-test.example/ad.js"));
}

// The daily update: none at the start's tick, one a period later at the
// level the user has then, and the engine reloaded with what it fetched.
TEST_F(AdblockCommandsTest, TheDailyUpdateFetchesTheUsersLevelAndReloads) {
  auto clock = std::make_shared<ManualClock>();
  auto h = make(clock);
  ASSERT_EQ(text_of(h->call("enable_adblock")), "null");  // downloads Standard: none on disk
  EXPECT_EQ(list_requests().size(), 10u);
  ASSERT_TRUE(h->call("set_adblock_filter_level", R"({"level":"Strict"})"));
  auto reloaded = [](log::ScopedCapture& c) { return c.contains("Engine reloaded with updated filter lists"); };
  {
    log::ScopedCapture capture;
    clock->advance(23h);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(list_requests().empty()) << "no update before a day has passed";
    EXPECT_FALSE(reloaded(capture));
  }
  log::ScopedCapture capture;
  clock->advance(1h);
  ASSERT_TRUE(h->pump_until([&] { return reloaded(capture); }, 30s));
  EXPECT_TRUE(capture.contains("Starting scheduled filter list update"));
  EXPECT_TRUE(capture.contains("Filter list update downloaded count=17"));
  EXPECT_EQ(list_requests().size(), 17u);
  // The reload read the lists only the Strict level fetches.
  EXPECT_TRUE(capture.contains("Loaded filter list file=" + (lists_dir(*h) / "coinblocker.txt").string()));
  EXPECT_EQ(text_of(h->call("disable_adblock")), "null");
}

}  // namespace
}  // namespace quorvel::commands
