// Bursts of the commands that set a stored value, sent at once through the
// core as the page sends them (one per click or changed setting): whichever
// coroutine the runtime's threads run first, every value ends as the command
// sent last set it, and every command is answered.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "adblock/fake_os_settings.h"
#include "commands/dispatcher.h"
#include "commands/testing/command_harness.h"

namespace quorvel::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::CommandHarness;
using testing::HarnessSetup;
using testing::kNoBackend;
using testing::text_of;

using Call = std::pair<std::string, std::string>;

std::string describe(const std::vector<Call>& burst) {
  std::string out = "[";
  for (const auto& [name, args] : burst) out += (out.size() > 1 ? ", " : "") + name + " " + args;
  return out + "]";
}

// What a burst must end on, and what went wrong in the first bursts that
// did not (a few are enough to see the fault).
class Misses {
 public:
  void add(std::string what) {
    ++count_;
    if (examples_.size() < 5) examples_.push_back(std::move(what));
  }
  int count() const { return count_; }
  std::string examples() const {
    std::string out;
    for (const auto& e : examples_) out += "\n  " + e;
    return out;
  }

 private:
  int count_ = 0;
  std::vector<std::string> examples_;
};

class SentOrderTest : public ::testing::Test {
 protected:
  // Blocking switched on and off against memory doubles of the system
  // proxy and the firewall, with a list on disk, so a start downloads
  // nothing.
  std::unique_ptr<CommandHarness> make() {
    HarnessSetup setup;
    setup.adblock.make_settings = [s = settings_](std::shared_ptr<platform::CommandRunner>) { return s; };
    setup.adblock.make_rules = [f = firewall_](std::shared_ptr<platform::CommandRunner>) { return f; };
    setup.adblock.root_store = std::make_shared<adblock::testing::MemoryRootStore>();
    auto h = std::make_unique<CommandHarness>(kNoBackend, nullptr, CommandHarness::short_timeouts(), std::move(setup));
    const fs::path lists = h->data_folder() / "adblock" / "filter_lists";
    fs::create_directories(lists);
    std::ofstream(lists / "local.txt") << "||ads.quorvel-test.example^\n";
    return h;
  }

  std::mt19937 random_{20240607};
  std::shared_ptr<adblock::testing::MemoryProxySettings> settings_ =
      std::make_shared<adblock::testing::MemoryProxySettings>();
  std::shared_ptr<adblock::testing::MemoryFirewall> firewall_ = std::make_shared<adblock::testing::MemoryFirewall>();
};

// Two level changes in a row once ended on the first of them; the switch
// must keep ending as sent while the levels go by.
TEST_F(SentOrderTest, TheLevelAndTheSwitchEndAsSentLast) {
  auto h = make();
  const char* const levels[] = {"Basic", "Standard", "Strict"};
  std::string level = "Standard";
  bool enabled = false;
  Misses misses;
  for (int burst = 0; burst < 1000; ++burst) {
    std::vector<Call> calls;
    std::vector<bool> disabled_after;  // per call: a disable was sent after it
    const int size = 2 + static_cast<int>(random_() % 4);
    for (int i = 0; i < size; ++i) {
      switch (random_() % 3) {
        case 0:
          calls.emplace_back("enable_adblock", "{}");
          enabled = true;
          break;
        case 1:
          calls.emplace_back("disable_adblock", "{}");
          enabled = false;
          break;
        default:
          level = levels[random_() % 3];
          calls.emplace_back("set_adblock_filter_level", R"({"level":")" + level + "\"}");
      }
    }
    auto answers = h->call_all(calls);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const std::string answer = text_of(answers[i]);
      bool later_disable = false;
      for (std::size_t j = i + 1; j < calls.size(); ++j) later_disable |= calls[j].first == "disable_adblock";
      const bool called_off = calls[i].first == "enable_adblock" && later_disable &&
                              answer == "Failed to start adblock: Adblock start was called off";
      if (answer != "null" && !called_off) misses.add(describe(calls) + ": " + calls[i].first + " answered " + answer);
    }
    const std::string stored_level = text_of(h->call("get_adblock_filter_level"));
    const bool stored_switch = ordered_json::parse(*h->call("get_adblock_status"))["enabled"].get<bool>();
    if (stored_level != "\"" + level + "\"" || stored_switch != enabled || settings_->state.enabled != enabled) {
      misses.add(describe(calls) + " ended on " + stored_level + (stored_switch ? " on" : " off") +
                 (settings_->state.enabled ? " (system proxy on)" : " (system proxy off)") + ", not " + level +
                 (enabled ? " on" : " off"));
      // The next burst is judged on its own.
      level = ordered_json::parse(stored_level).get<std::string>();
      enabled = stored_switch;
    }
  }
  EXPECT_EQ(misses.count(), 0) << misses.examples();
}

// Runs one command through the dispatcher as the `arrival`-th command the
// core was sent, so a test decides which of two commands sent in a row runs
// first.
std::string run_as_sent(CommandHarness& h, const Call& call, std::uint64_t arrival) {
  auto dispatcher = make_dispatcher(CommandDeps{});
  return h.on_runtime([&]() -> boost::asio::awaitable<std::string> {
    app::CommandContext context{h.core(), h.core(), call.first, arrival};
    auto result = co_await dispatcher(call.first, ordered_json::parse(call.second), context);
    co_return result ? result->dump() : result.error().display();
  }());
}

std::string prefs_document(const std::string& theme, const std::string& bonding_mode) {
  return R"({"auto_connect_on_launch":false,"launch_on_startup":false,"kill_switch_enabled":false,)"
         R"("notifications_enabled":true,"custom_dns":null,"minimize_to_tray_on_close":true,)"
         R"("bonding_mode":")" +
         bonding_mode + R"(","theme":")" + theme + R"("})";
}

// Two commands sent in a row whose coroutines ran the other way round: the
// second one sent ran first. Both are answered, and the value is the
// second's.
TEST_F(SentOrderTest, TheSecondOfTwoSentRunningFirstStillWins) {
  struct Row {
    const char* name;
    Call first, second;
    const char* read;
    std::string stored;
  };
  const std::vector<Row> rows = {
      {"filter level", {"set_adblock_filter_level", R"({"level":"Basic"})"},
       {"set_adblock_filter_level", R"({"level":"Strict"})"}, "get_adblock_filter_level", R"("Strict")"},
      {"debug logging", {"set_adblock_debug_logging", R"({"enabled":true})"},
       {"set_adblock_debug_logging", R"({"enabled":false})"}, "get_adblock_debug_logging", "false"},
      {"whitelist add, then remove", {"add_adblock_whitelist", R"({"domain":"a.quorvel-test.example"})"},
       {"remove_adblock_whitelist", R"({"domain":"A.quorvel-test.example"})"}, "get_adblock_whitelist", "[]"},
      {"whitelist remove, then add", {"remove_adblock_whitelist", R"({"domain":"a.quorvel-test.example"})"},
       {"add_adblock_whitelist", R"({"domain":" A.quorvel-test.example"})"}, "get_adblock_whitelist",
       R"(["a.quorvel-test.example"])"},
      {"favourites", {"save_favorites", R"({"serverIds":["6f1c3a2e-0000-4000-8000-000000000001"]})"},
       {"save_favorites", R"({"serverIds":[]})"}, "load_favorites", "[]"},
      {"recent connections",
       {"save_recents",
        R"({"recents":[{"server_id":"6f1c3a2e-0000-4000-8000-000000000001","city":"Oslo","country_code":"NO",)"
        R"("connected_at":"1"}]})"},
       {"save_recents", R"({"recents":[]})"}, "load_recents", "[]"},
      {"preferences", {"save_preferences", R"({"prefs":)" + prefs_document("dark", "None") + "}"},
       {"save_preferences", R"({"prefs":)" + prefs_document("light", "None") + "}"}, "load_preferences",
       prefs_document("light", "None")},
      {"bonding mode", {"set_bonding_mode", R"({"mode":"Speed"})"}, {"set_bonding_mode", R"({"mode":"Quality"})"},
       "load_preferences", prefs_document("system", "Quality")},
      {"preferences, then the bonding mode",
       {"save_preferences", R"({"prefs":)" + prefs_document("dark", "None") + "}"},
       {"set_bonding_mode", R"({"mode":"Redundant"})"}, "load_preferences", prefs_document("dark", "Redundant")},
      {"the bonding mode, then preferences", {"set_bonding_mode", R"({"mode":"Redundant"})"},
       {"save_preferences", R"({"prefs":)" + prefs_document("dark", "Speed") + "}"}, "load_preferences",
       prefs_document("dark", "Speed")},
  };
  for (const Row& row : rows) {
    auto h = make();
    EXPECT_EQ(run_as_sent(*h, row.second, 2), "null") << row.name;
    EXPECT_EQ(run_as_sent(*h, row.first, 1), "null") << row.name;
    EXPECT_EQ(text_of(h->call(row.read)), row.stored) << row.name;
    // A command sent after both still changes the value.
    EXPECT_EQ(run_as_sent(*h, row.first, 3), "null") << row.name;
    EXPECT_NE(text_of(h->call(row.read)), row.stored) << row.name;
  }
}

// The other stored values: each row sends bursts of its own commands and
// keeps a model of what the value is after the last one sent.
struct Setting {
  const char* name;
  // Appends one random command of the setting to the burst and applies it
  // to the model.
  std::function<Call(std::mt19937&)> next;
  // The value as the page reads it back, and as the model says.
  const char* read;
  std::function<std::string(const std::string& answer)> stored;
  std::function<std::string()> expected;
  // After a burst that ended wrong, the model takes what is stored, so the
  // next burst is judged on its own.
  std::function<void(const std::string& answer)> take;
};

std::string sorted_list(const std::string& answer) {
  auto list = ordered_json::parse(answer);
  std::set<std::string> sorted;
  for (const auto& entry : list) sorted.insert(entry.get<std::string>());
  std::string out;
  for (const auto& entry : sorted) out += entry + " ";
  return out;
}

const char* const kIds[] = {"6f1c3a2e-0000-4000-8000-000000000001", "6f1c3a2e-0000-4000-8000-000000000002",
                            "6f1c3a2e-0000-4000-8000-000000000003"};

TEST_F(SentOrderTest, EveryOtherStoredValueEndsAsSentLast) {
  auto h = make();
  bool debug = false;
  std::set<std::string> whitelist;
  std::string favorites = "[]", recents = "[]";
  std::string theme = "system", bonding = "None";
  int saves = 0;
  const char* const modes[] = {"None", "Speed", "Redundant", "Quality"};

  const std::vector<Setting> settings = {
      {"debug logging",
       [&](std::mt19937& r) {
         debug = r() % 2 == 0;
         return Call{"set_adblock_debug_logging", debug ? R"({"enabled":true})" : R"({"enabled":false})"};
       },
       "get_adblock_debug_logging", [](const std::string& a) { return a; },
       [&] { return std::string(debug ? "true" : "false"); }, [&](const std::string& a) { debug = a == "true"; }},
      {"whitelist",
       [&](std::mt19937& r) {
         // Few domains, so that an add and a remove of the same one meet.
         const std::string domain = r() % 2 ? "a.quorvel-test.example" : "b.quorvel-test.example";
         if (r() % 2) {
           whitelist.insert(domain);
           return Call{"add_adblock_whitelist", R"({"domain":")" + domain + "\"}"};
         }
         whitelist.erase(domain);
         return Call{"remove_adblock_whitelist", R"({"domain":")" + domain + "\"}"};
       },
       // Domains added at once may be listed in either order.
       "get_adblock_whitelist", sorted_list,
       [&] {
         std::string out;
         for (const auto& entry : whitelist) out += entry + " ";
         return out;
       },
       [&](const std::string& a) { whitelist = ordered_json::parse(a).get<std::set<std::string>>(); }},
      {"favourites",
       [&](std::mt19937& r) {
         ordered_json ids = ordered_json::array();
         for (const char* id : kIds) {
           if (r() % 2) ids.push_back(id);
         }
         favorites = ids.dump();
         return Call{"save_favorites", R"({"serverIds":)" + favorites + "}"};
       },
       "load_favorites", [](const std::string& a) { return a; }, [&] { return favorites; },
       [&](const std::string& a) { favorites = a; }},
      {"recent connections",
       [&](std::mt19937& r) {
         ordered_json list = ordered_json::array();
         list.push_back({{"server_id", kIds[r() % 3]},
                         {"city", "Oslo"},
                         {"country_code", "NO"},
                         {"connected_at", std::to_string(++saves)}});
         recents = list.dump();
         return Call{"save_recents", R"({"recents":)" + recents + "}"};
       },
       "load_recents", [](const std::string& a) { return a; }, [&] { return recents; },
       [&](const std::string& a) { recents = a; }},
      {"preferences and bonding mode",
       [&](std::mt19937& r) {
         // The page saves the whole document; the bonding page sets the
         // mode in it alone.
         if (r() % 2) {
           bonding = modes[r() % 4];
           return Call{"set_bonding_mode", R"({"mode":")" + bonding + "\"}"};
         }
         theme = "theme-" + std::to_string(++saves);
         bonding = modes[r() % 4];
         return Call{"save_preferences", R"({"prefs":)" + prefs_document(theme, bonding) + "}"};
       },
       "load_preferences", [](const std::string& a) { return a; }, [&] { return prefs_document(theme, bonding); },
       [&](const std::string& a) {
         auto prefs = ordered_json::parse(a);
         theme = prefs["theme"].get<std::string>();
         bonding = prefs["bonding_mode"].get<std::string>();
       }},
  };

  for (const auto& setting : settings) {
    Misses misses;
    for (int burst = 0; burst < 300; ++burst) {
      std::vector<Call> calls;
      const int size = 2 + static_cast<int>(random_() % 4);
      for (int i = 0; i < size; ++i) calls.push_back(setting.next(random_));
      auto answers = h->call_all(calls);
      for (std::size_t i = 0; i < calls.size(); ++i) {
        if (text_of(answers[i]) != "null") {
          misses.add(describe(calls) + ": " + calls[i].first + " answered " + text_of(answers[i]));
        }
      }
      const std::string answer = text_of(h->call(setting.read));
      if (const std::string stored = setting.stored(answer); stored != setting.expected()) {
        misses.add(describe(calls) + " ended on " + stored + ", not " + setting.expected());
        setting.take(answer);
      }
    }
    EXPECT_EQ(misses.count(), 0) << setting.name << misses.examples();
  }
}

}  // namespace
}  // namespace quorvel::commands
