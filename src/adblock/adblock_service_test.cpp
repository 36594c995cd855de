#include "adblock/adblock_service.h"
#include "adblock/cert_manager.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <map>
#include <fstream>
#include <thread>

#include "adblock/fake_os_settings.h"
#include "adblock/testing/list_server.h"
#include "filter_engine/request.h"
#include "util/atomic_file.h"
#include "util/log.h"

namespace quorvel::adblock {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FakeProxy final : public RunningProxy {
 public:
  void stop() override { stopped = true; }
  bool finished() const override { return stopped || died; }
  asio::ip::tcp::endpoint local_endpoint() const override { return {asio::ip::make_address_v4("127.0.0.1"), 9898}; }
  std::atomic<bool> stopped{false};
  std::atomic<bool> died{false};
};

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() : guard_(io_.get_executor()) {
    char tmpl[] = "/tmp/quorvel-service-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    data_ = tmpl;
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ServiceTest() override {
    service_.reset();
    guard_.reset();
    io_.stop();
    thread_.join();
    std::error_code ec;
    fs::remove_all(data_, ec);
  }
  AdblockServiceOptions options() {
    AdblockServiceOptions o;
    o.make_settings = [s = settings_](std::shared_ptr<platform::CommandRunner>) { return s; };
    o.root_store = root_store_;
    o.make_rules = [f = firewall_](std::shared_ptr<platform::CommandRunner>) { return f; };
    o.proxy_listening = [](const std::string&, std::uint16_t) { return false; };
    o.install_crash_hooks = false;
    o.lists = {.hosts = ListHosts::all(server_.origin()), .ca_file = server_.ca_file(), .request_timeout = 20s};
    o.launch_proxy = [this](asio::any_io_executor, const ProxyLaunch& launch) -> Result<std::shared_ptr<RunningProxy>> {
      ++launches_;
      if (fail_proxy_) return AppError::other("port taken");
      launched_ = launch;
      proxies_.push_back(std::make_shared<FakeProxy>());
      return std::shared_ptr<RunningProxy>(proxies_.back());
    };
    return o;
  }
  AdblockService& make() {
    auto made = AdblockService::create(data_, options());
    if (!made) throw std::runtime_error(made.error().display());
    service_ = *made;
    return *service_;
  }
  template <typename T>
  static asio::awaitable<void> store(asio::awaitable<T> task, std::optional<T>* out) {
    out->emplace(co_await std::move(task));
  }
  template <typename T>
  T on(asio::awaitable<T> task, std::chrono::seconds limit = 60s) {
    if constexpr (std::is_void_v<T> || std::is_default_constructible_v<T>) {
      auto done = asio::co_spawn(io_, std::move(task), asio::use_future);
      if (done.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
      return done.get();
    } else {
      std::optional<T> out;
      auto done = asio::co_spawn(io_, store(std::move(task), &out), asio::use_future);
      if (done.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
      done.get();
      return std::move(*out);
    }
  }
  bool blocked(const std::string& url, const std::string& type = "script") {
    auto request = filter_engine::FilterRequest::create(url, "https://news.example/", type);
    if (!request) return false;
    auto result = service_->engine()->holder()->check_network_request(*request);
    return result.matched && !result.exception;
  }
  fs::path lists_dir() const { return data_ / "adblock" / "filter_lists"; }

  testing::ListServer server_;
  std::shared_ptr<testing::MemoryProxySettings> settings_ = std::make_shared<testing::MemoryProxySettings>();
  std::shared_ptr<testing::MemoryFirewall> firewall_ = std::make_shared<testing::MemoryFirewall>();
  std::shared_ptr<testing::MemoryRootStore> root_store_ = std::make_shared<testing::MemoryRootStore>();
  std::vector<std::shared_ptr<FakeProxy>> proxies_;
  std::optional<ProxyLaunch> launched_;
  int launches_ = 0;
  bool fail_proxy_ = false;
  fs::path data_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::shared_ptr<AdblockService> service_;
};

TEST_F(ServiceTest, StartBringsEverythingUpAndStopTakesItDown) {
  auto& service = make();
  EXPECT_FALSE(service.running());
  EXPECT_EQ(service.filter_level(), FilterLevel::Standard);
  log::ScopedCapture capture;
  auto started = on(service.start());
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_TRUE(service.running());
  EXPECT_TRUE(settings_->state.enabled);
  EXPECT_EQ(settings_->state.server, std::optional<std::string>("127.0.0.1:9898"));
  EXPECT_TRUE(firewall_->rules.count(kQuicRuleName));
  ASSERT_TRUE(launched_);
  EXPECT_EQ(launched_->ca_cert_path, data_ / "adblock" / "rootCA.pem");
  EXPECT_EQ(launched_->ca_key_path, data_ / "adblock" / "rootCA-key.pem");
  EXPECT_TRUE(capture.contains("Initial filter list download complete count=10"));
  EXPECT_TRUE(capture.contains("Adblock service started proxy=127.0.0.1:9898"));
  EXPECT_TRUE(fs::exists(lists_dir() / "_embedded_minimal.txt"));
  // The DNS-over-HTTPS rules are in the first engine already.
  EXPECT_TRUE(blocked("https://dns.google/dns-query?dns=AAAB", "xmlhttprequest"));
  EXPECT_TRUE(blocked("https://doubleclick.net/ad.js"));

  auto again = on(service.start());
  EXPECT_TRUE(again);
  EXPECT_TRUE(capture.contains("Adblock service already running"));
  EXPECT_EQ(launches_, 1);

  EXPECT_TRUE(on(service.stop()));
  EXPECT_FALSE(service.running());
  EXPECT_FALSE(settings_->state.enabled);
  EXPECT_TRUE(firewall_->rules.empty());
  EXPECT_TRUE(proxies_[0]->stopped);
  // Lists and engine stay for the next start.
  EXPECT_TRUE(blocked("https://doubleclick.net/ad.js"));
  EXPECT_TRUE(on(service.stop()));  // twice: nothing
}

TEST_F(ServiceTest, LevelsDownloadTheirLists) {
  auto& service = make();
  ASSERT_FALSE(service.set_filter_level("strict"));
  ASSERT_TRUE(service.set_filter_level("Strict"));
  server_.control("DELETE", "/__test/log");
  ASSERT_TRUE(on(service.start()));
  auto log = server_.control("GET", "/__test/log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '{'), 17) << log;
  std::size_t txt = 0;
  for (const auto& e : fs::directory_iterator(lists_dir())) {
    auto name = e.path().filename().string();
    if (name.ends_with(".txt") && name[0] != '_') ++txt;
  }
  EXPECT_EQ(txt, 17u);
  EXPECT_TRUE(on(service.stop()));
}

TEST_F(ServiceTest, FailedSystemProxyLeavesNothingRunning) {
  auto& service = make();
  settings_->fail_enable_at_switch = true;
  auto started = on(service.start());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), "Failed to enable system proxy");
  EXPECT_FALSE(service.running());
  ASSERT_EQ(proxies_.size(), 1u);
  EXPECT_TRUE(proxies_[0]->stopped);
  EXPECT_FALSE(firewall_->rules.count(kQuicRuleName));
  settings_->fail_enable_at_switch = false;
  ASSERT_TRUE(on(service.start()));
  EXPECT_EQ(proxies_.size(), 2u);
  EXPECT_TRUE(on(service.stop()));
}

// Browsers must trust the root before the system proxy sends them to the
// proxy: the install comes first, and one that fails, is refused or does
// not reach the store fails the start with nothing switched on.
TEST_F(ServiceTest, TheRootIsTrustedBeforeTheSystemProxyNamesTheProxyAndAFailedInstallChangesNothing) {
  const std::string earlier = generate_root_ca()->certificate;  // the same name, another pair
  const std::string refused = "certutil failed: CertUtil: -addstore command FAILED: 0x800704c7 (WIN32: 1223 "
                              "ERROR_CANCELLED)\r\n";
  const struct {
    const char* name;
    bool holds_ours;
    std::optional<std::string> kept_before;
    std::optional<std::string> fail;
    bool drop;
    int installs;
    std::optional<std::string> error;  // none: the start succeeds
  } rows[] = {
      {"a store without the root gets it first", false, std::nullopt, std::nullopt, false, 1, std::nullopt},
      {"a store holding it is left alone", true, std::nullopt, std::nullopt, false, 0, std::nullopt},
      {"a root of an earlier pair is not ours", false, earlier, std::nullopt, false, 1, std::nullopt},
      {"a failed install", false, std::nullopt, "certutil failed: SEC_ERROR_READ_ONLY: read-only database", false, 1,
       std::string(kRootNotTrusted) + ": certutil failed: SEC_ERROR_READ_ONLY: read-only database"},
      {"the user refused Windows' confirmation", false, std::nullopt, refused, false, 1,
       std::string(kRootNotTrusted) + ": " + refused},
      {"an install the store did not keep", false, std::nullopt, std::nullopt, true, 1,
       std::string(kRootNotTrusted) + ": The root store does not hold the root certificate after the install"},
  };
  const fs::path saved = data_ / "adblock" / kSavedProxyFileName;
  for (const auto& row : rows) {
    settings_ = std::make_shared<testing::MemoryProxySettings>();
    settings_->state.server = "corp-proxy:3128";  // the user's own, off
    const auto users = settings_->state;
    root_store_ = std::make_shared<testing::MemoryRootStore>();
    auto& service = make();
    if (row.holds_ours) {
      ASSERT_TRUE(CertManager::create(data_)->ensure_trusted(*root_store_)) << row.name;
    }
    if (row.kept_before) root_store_->keep(*row.kept_before);
    root_store_->fail = row.fail;
    root_store_->drop_installs = row.drop;
    const int launches_before = launches_;
    const int installs_before = root_store_->installs();
    // What the install sees: no setting written, no saved copy, no proxy.
    int writes_at_install = -1, launches_at_install = -1;
    bool saved_at_install = true;
    root_store_->on_install = [&] {
      writes_at_install = settings_->writes;
      launches_at_install = launches_ - launches_before;
      saved_at_install = fs::exists(saved);
    };
    auto started = on(service.start());
    EXPECT_EQ(root_store_->installs() - installs_before, row.installs) << row.name;
    if (row.installs > 0) {
      EXPECT_EQ(writes_at_install, 0) << row.name << ": the install came before any system proxy write";
      EXPECT_FALSE(saved_at_install) << row.name;
      EXPECT_EQ(launches_at_install, 0) << row.name << ": and before the proxy started";
    }
    if (!row.error) {
      ASSERT_TRUE(started) << row.name << ": " << started.error().display();
      EXPECT_TRUE(settings_->state.enabled) << row.name;
      EXPECT_TRUE(on(service.ca_installed())) << row.name;
      EXPECT_TRUE(on(service.stop())) << row.name;
      continue;
    }
    ASSERT_FALSE(started) << row.name;
    EXPECT_EQ(started.error().display(), *row.error) << row.name;
    EXPECT_FALSE(service.running()) << row.name;
    EXPECT_EQ(settings_->writes, 0) << row.name << ": the system proxy settings are untouched";
    EXPECT_EQ(settings_->state.enabled, users.enabled) << row.name;
    EXPECT_EQ(settings_->state.server, users.server) << row.name;
    EXPECT_FALSE(fs::exists(saved)) << row.name;
    EXPECT_EQ(launches_, launches_before) << row.name << ": no proxy left running";
    EXPECT_TRUE(firewall_->rules.empty()) << row.name;
    EXPECT_FALSE(on(service.ca_installed())) << row.name;
  }
}

TEST_F(ServiceTest, ProxyThatCannotServeFailsTheStart) {
  auto& service = make();
  fail_proxy_ = true;
  auto started = on(service.start());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), "Failed to start proxy server");
  EXPECT_FALSE(settings_->state.enabled);
  EXPECT_FALSE(service.running());
}

TEST_F(ServiceTest, ADamagedRootPairFailsTheStartNamingTheFileTheFaultAndTheRemedy) {
  const fs::path folder = data_ / "adblock";
  const struct {
    const char* file;
    std::string text;
    const char* fault;
  } cases[] = {
      {"rootCA.pem", "", "is empty"},
      {"rootCA.pem", "garbage", "holds no readable PEM certificate"},
      {"rootCA.pem", "-----BEGIN CERTIFICATE-----\r\nAAAA\r\n-----END CERTIFICATE-----\r\n",
       "holds no readable PEM certificate"},
      {"rootCA-key.pem", "", "is empty"},
      {"rootCA-key.pem", "-----BEGIN PRIVATE KEY-----\r\nnot base64\r\n", "holds no readable PEM private key"},
      {"rootCA-key.pem", generate_root_ca()->key, "does not belong to the certificate rootCA.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.fault);
    fs::remove_all(folder);
    auto& service = make();
    std::ofstream(folder / c.file, std::ios::binary | std::ios::trunc) << c.text;
    auto started = on(service.start());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(),
              "The ad-block root " + std::string(c.file == std::string("rootCA.pem") ? "certificate" : "key") +
                  " file " + (folder / c.file).string() + " " + c.fault +
                  ". To make a new pair, delete rootCA.pem and rootCA-key.pem in " + folder.string() +
                  " and start Quorvel again, then install the new root certificate.");
    EXPECT_TRUE(proxies_.empty());
    EXPECT_FALSE(settings_->state.enabled);
  }
}

TEST_F(ServiceTest, EnablingAgainAfterTheProxyDiedStartsAnew) {
  auto& service = make();
  ASSERT_TRUE(on(service.start()));
  proxies_[0]->died = true;
  ASSERT_TRUE(on(service.start()));
  EXPECT_EQ(launches_, 2);
  EXPECT_TRUE(service.running());
  EXPECT_TRUE(settings_->state.enabled);
  EXPECT_TRUE(on(service.stop()));
  EXPECT_TRUE(proxies_[1]->stopped);
}

TEST_F(ServiceTest, CommandsAnswerWhileListsStall) {
  auto& service = make();
  server_.fail(R"({"path": "/easylist/easylist.txt", "mode": "stall", "seconds": 4})");
  auto start = asio::co_spawn(io_, service.start(), asio::use_future);
  std::this_thread::sleep_for(300ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(on(service.status())["enabled"], false);
  auto list = on(service.load_whitelist());
  EXPECT_TRUE(list.empty());
  (void)on(service.stats_snapshot());
  // A stop calls the start off without waiting for the lists.
  EXPECT_TRUE(on(service.stop()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  auto started = start.get();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), "Adblock start was called off");
  EXPECT_FALSE(settings_->state.enabled);
  EXPECT_EQ(launches_, 0);
}

TEST_F(ServiceTest, WhitelistUnblocksAndBlocksAgain) {
  auto& service = make();
  ASSERT_TRUE(on(service.start()));
  ASSERT_TRUE(blocked("https://doubleclick.net/ad.js"));
  ASSERT_TRUE(on(service.add_to_whitelist("  DoubleClick.NET ")));
  EXPECT_EQ(on(service.load_whitelist()), std::vector<std::string>{"doubleclick.net"});
  EXPECT_FALSE(blocked("https://doubleclick.net/ad.js"));
  EXPECT_EQ(*read_whole_file(lists_dir() / "_custom_whitelist.txt"), "@@||doubleclick.net^");
  EXPECT_EQ(*read_whole_file(data_ / "adblock" / "whitelist.json"), "[\n  \"doubleclick.net\"\n]");
  for (const char* bad : {"", "   ", "a b.com", "-x.com", "x..com", "http://x.com/", "*.ads.com"}) {
    auto added = on(service.add_to_whitelist(bad));
    EXPECT_FALSE(added) << bad;
  }
  ASSERT_TRUE(on(service.remove_from_whitelist("DOUBLECLICK.net")));
  EXPECT_TRUE(blocked("https://doubleclick.net/ad.js"));
  EXPECT_FALSE(fs::exists(lists_dir() / "_custom_whitelist.txt"));
  EXPECT_EQ(*read_whole_file(data_ / "adblock" / "whitelist.json"), "[]");
  EXPECT_TRUE(on(service.stop()));
}

TEST_F(ServiceTest, WhitelistChangeBeforeAnyListFolderStillApplies) {
  auto& service = make();
  ASSERT_FALSE(fs::exists(lists_dir()));
  ASSERT_TRUE(on(service.add_to_whitelist("bücher.example")));
  EXPECT_EQ(*read_whole_file(lists_dir() / "_custom_whitelist.txt"), "@@||xn--bcher-kva.example^");
  // A hand-edited whitelist.json is what the next start's rules follow.
  write_file_atomically(data_ / "adblock" / "whitelist.json", R"(["doubleclick.net", "not a host"])").value();
  ASSERT_TRUE(on(service.start()));
  EXPECT_EQ(*read_whole_file(lists_dir() / "_custom_whitelist.txt"), "@@||doubleclick.net^");
  EXPECT_FALSE(blocked("https://doubleclick.net/ad.js"));
  EXPECT_TRUE(on(service.stop()));
}

TEST_F(ServiceTest, ADamagedWhitelistKeepsItsValidEntriesAndACopyOfTheFile) {
  auto& service = make();
  const fs::path file = data_ / "adblock" / "whitelist.json";
  fs::create_directories(file.parent_path());
  const std::string damaged = R"(["keep.example", 7])";
  std::ofstream(file, std::ios::binary) << damaged;
  log::ScopedCapture capture;
  EXPECT_EQ(on(service.load_whitelist()), std::vector<std::string>{"keep.example"});
  EXPECT_TRUE(capture.contains("WARN quorvel_client_lib::adblock: Whitelist file is damaged; its readable entries are kept"));
  ASSERT_TRUE(on(service.add_to_whitelist("new.example")));
  EXPECT_EQ(*read_whole_file(file), "[\n  \"keep.example\",\n  \"new.example\"\n]");
  EXPECT_EQ(*read_whole_file(file.string() + ".unreadable"), damaged);
  // The kept copy stays as it was once the file reads again.
  ASSERT_TRUE(on(service.remove_from_whitelist("new.example")));
  EXPECT_EQ(*read_whole_file(file.string() + ".unreadable"), damaged);
}

TEST_F(ServiceTest, BasicLevelStartsWithItsTwoLists) {
  auto& service = make();
  ASSERT_TRUE(service.set_filter_level("Basic"));
  log::ScopedCapture capture;
  ASSERT_TRUE(on(service.start()));
  EXPECT_TRUE(capture.contains("Initial filter list download complete count=2"));
  std::size_t txt = 0;
  for (const auto& e : fs::directory_iterator(lists_dir())) {
    auto name = e.path().filename().string();
    if (name.ends_with(".txt") && name[0] != '_') ++txt;
  }
  EXPECT_EQ(txt, 2u);
  EXPECT_TRUE(blocked("https://doubleclick.net/ad.js"));
  EXPECT_TRUE(on(service.stop()));
}

TEST_F(ServiceTest, FailuresLeaveThePreviousListsAndEngine) {
  auto& service = make();
  ASSERT_TRUE(on(service.start()));
  auto first = on(service.update_filters());
  ASSERT_TRUE(first) << first.error().display();
  std::map<std::string, std::string> before;
  for (const auto& e : fs::directory_iterator(lists_dir())) before[e.path().filename().string()] = *read_whole_file(e.path());

  // Every way a list host can fail, on lists of the Standard level.
  std::string nine = "! header\\n";
  for (int i = 0; i < 9; ++i) nine += "||nine" + std::to_string(i) + ".test^\\n";
  server_.fail(R"({"path": "/easylist/easylist.txt", "mode": "status", "status": 404})");
  server_.fail(R"({"path": "/easylist/easyprivacy.txt", "mode": "empty", "status": 204})");
  server_.fail(R"({"path": "/extension/ublock/filters/2_without_easylist.txt", "mode": "reset"})");
  server_.fail(R"({"path": "/ombrix-annoyance.txt", "mode": "redirect_http"})");
  server_.fail(R"({"path": "/extension/ublock/filters/14.txt", "mode": "body", "body": ")" + nine + R"("})");
  log::ScopedCapture capture;
  auto again = on(service.update_filters());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(capture.contains("Filter list download complete downloaded=5 total=17 level=Standard"));
  // The same files, byte for byte, so the same engine: the same lines and
  // the same verdicts.
  for (const auto& [name, text] : before) EXPECT_EQ(*read_whole_file(lists_dir() / name), text) << name;
  EXPECT_EQ(again->rules, first->rules);
  EXPECT_EQ(again->download.failed.size(), 5u);
  EXPECT_TRUE(blocked("https://doubleclick.net/ad.js"));

  // A start that fails (no system proxy) changes neither.
  EXPECT_TRUE(on(service.stop()));
  settings_->fail_enable_at_switch = true;
  ASSERT_FALSE(on(service.start()));
  for (const auto& [name, text] : before) EXPECT_EQ(*read_whole_file(lists_dir() / name), text) << name;
  EXPECT_TRUE(blocked("https://doubleclick.net/ad.js"));
}

TEST_F(ServiceTest, StaleStateIsCleanedAtCreation) {
  settings_->state = {true, "127.0.0.1:9898", "localhost"};
  firewall_->rules.insert(kQuicRuleName);
  make();
  EXPECT_FALSE(settings_->state.enabled);
  EXPECT_TRUE(firewall_->rules.empty());
}

}  // namespace
}  // namespace quorvel::adblock
