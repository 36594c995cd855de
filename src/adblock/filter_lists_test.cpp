#include "adblock/filter_lists.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <set>

#include "adblock/testing/list_server.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/testing/run_sync.h"

namespace quorvel::adblock {
namespace {

namespace fs = std::filesystem;

TEST(FilterListCatalogue, NamesLevelsAndFiles) {
  auto lists = filter_list_catalogue(ListHosts::all("https://h"));
  ASSERT_EQ(lists.size(), 17u);
  std::size_t basic = 0, standard = 0;
  std::set<std::string> files;
  for (const auto& l : lists) {
    if (l.level == FilterLevel::Basic) ++basic;
    if (l.level == FilterLevel::Standard) ++standard;
    EXPECT_TRUE(l.url.starts_with("https://h/")) << l.url;
    files.insert(sanitize_list_file_name(l.name) + ".txt");
  }
  EXPECT_EQ(basic, 2u);
  EXPECT_EQ(basic + standard, 10u);
  EXPECT_EQ(files.size(), 17u);
  EXPECT_TRUE(files.count("anti-adblock_killer.txt"));
  EXPECT_TRUE(files.count("adguard_social_media.txt"));
  EXPECT_TRUE(files.count("dunmere_adservers.txt"));
}

TEST(FilterListCatalogue, LevelNames) {
  for (auto level : {FilterLevel::Basic, FilterLevel::Standard, FilterLevel::Strict}) {
    EXPECT_EQ(*parse_filter_level(filter_level_name(level)), level);
  }
  for (const char* bad : {"basic", "", "Strict ", "STRICT"}) {
    auto parsed = parse_filter_level(bad);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().display(), std::string("Invalid filter level: ") + bad);
  }
}

TEST(FilterListText, RuleCountsAndLossyDecoding) {
  struct Case {
    std::string text;
    std::size_t rules;
  } cases[] = {
      {"", 0},
      {"! c\n[Adblock]\n\n   \n", 0},
      {"a\r\nb\n#c\n  ! d\n\t[x]\ne", 4},
      {"||a^\n||b^", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(count_rule_lines(c.text), c.rules) << c.text;
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    char tmpl[] = "/tmp/quorvel-lists-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    data_ = tmpl;
  }
  ~DownloadTest() override {
    std::error_code ec;
    fs::remove_all(data_, ec);
  }
  FilterListManager manager(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return FilterListManager(data_, {.hosts = ListHosts::all(server_.origin()), .ca_file = server_.ca_file(),
                                     .request_timeout = timeout});
  }
  Result<std::uint32_t> download(FilterListManager& m, std::optional<FilterLevel> level = std::nullopt) {
    boost::asio::io_context io;
    return quorvel::testing::run_sync(io, m.download_lists(level));
  }
  std::size_t txt_files() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(data_ / "adblock" / "filter_lists")) {
      if (e.path().extension() == ".txt") ++n;
    }
    return n;
  }

  testing::ListServer server_;
  fs::path data_;
};

TEST_F(DownloadTest, EachLevelFetchesItsLists) {
  auto m = manager();
  EXPECT_EQ(m.lists_dir(), data_ / "adblock" / "filter_lists");
  log::ScopedCapture capture;
  auto basic = download(m, FilterLevel::Basic);
  ASSERT_TRUE(basic) << basic.error().display();
  EXPECT_EQ(*basic, 2u);
  EXPECT_TRUE(capture.contains("Filter list download complete downloaded=2 total=17 level=Basic"));
  m.set_level(FilterLevel::Standard);
  EXPECT_EQ(*download(m), 10u);
  EXPECT_EQ(*download(m, FilterLevel::Strict), 17u);
  EXPECT_EQ(txt_files(), 17u);
  EXPECT_TRUE(m.has_downloaded_lists());
  // The fixture is the real list, byte for byte.
  auto easylist = read_whole_file(data_ / "adblock" / "filter_lists" / "easylist.txt");
  auto fixture = read_whole_file(fs::path(QUORVEL_FILTER_FIXTURES) / "easylist.txt");
  ASSERT_TRUE(easylist && fixture);
  EXPECT_EQ(*easylist, *fixture);
}

TEST_F(DownloadTest, FailedListsKeepTheirPreviousFile) {
  auto m = manager(std::chrono::seconds(2));
  ASSERT_EQ(*download(m, FilterLevel::Strict), 17u);
  const fs::path dir = m.lists_dir();
  std::map<std::string, std::string> before;
  for (const char* f : {"easylist.txt", "easyprivacy.txt", "adguard_base.txt", "adguard_tracking.txt",
                        "ombrix_annoyances.txt", "adguard_annoyances.txt", "ublock_annoyances.txt",
                        "ublock_privacy.txt"}) {
    before[f] = *read_whole_file(dir / f);
  }
  std::string nine = "! header\\n";
  for (int i = 0; i < 9; ++i) nine += "||nine" + std::to_string(i) + ".test^\\n";
  server_.fail(R"({"path": "/easylist/easylist.txt", "mode": "status", "status": 404})");
  server_.fail(R"({"path": "/easylist/easyprivacy.txt", "mode": "empty", "status": 204})");
  server_.fail(R"({"path": "/extension/ublock/filters/2_without_easylist.txt", "mode": "reset"})");
  server_.fail(R"({"path": "/extension/ublock/filters/3.txt", "mode": "stall", "seconds": 5})");
  server_.fail(R"({"path": "/ombrix-annoyance.txt", "mode": "redirect_http"})");
  server_.fail(R"({"path": "/extension/ublock/filters/14.txt", "mode": "body", "body": ")" + nine + R"("})");
  // A redirect to another HTTPS origin is followed.
  server_.fail(R"({"path": "/uAssets/filters/annoyances-others.txt", "mode": "redirect_https", "host": "localhost", "times": 1})");
  log::ScopedCapture capture;
  auto written = download(m);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 4u);  // 10 less the six failures
  EXPECT_TRUE(capture.contains("Filter list download returned non-200 status name=EasyList status=404"));
  EXPECT_TRUE(capture.contains("Filter list empty name=EasyPrivacy"));
  EXPECT_TRUE(capture.contains("Filter list has too few rules, skipping name=\"AdGuard Annoyances\" rules=9"));
  EXPECT_TRUE(capture.contains("not HTTPS refused"));
  EXPECT_TRUE(capture.contains("Filter list downloaded name=\"uBlock Annoyances\""));
  for (const auto& [file, text] : before) EXPECT_EQ(*read_whole_file(dir / file), text) << file;
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST_F(DownloadTest, OversizedBodyIsRefused) {
  FilterListManager m(data_, {.hosts = ListHosts::all(server_.origin()), .ca_file = server_.ca_file(),
                              .max_body_bytes = 1024 * 1024});
  log::ScopedCapture capture;
  auto written = download(m, FilterLevel::Basic);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 0u);  // both real lists are over 1 MiB
  EXPECT_TRUE(capture.contains("Failed to download filter list name=EasyList"));
}

TEST_F(DownloadTest, EmbeddedListWrittenOnlyWhenAbsent) {
  auto m = manager();
  boost::asio::io_context io;
  ASSERT_TRUE(quorvel::testing::run_sync(io, m.ensure_embedded_list()));
  const fs::path path = m.lists_dir() / "_embedded_minimal.txt";
  EXPECT_EQ(fs::file_size(path), 1944u);
  EXPECT_FALSE(m.has_downloaded_lists());
  std::ofstream(path) << "mine";
  std::ofstream(m.lists_dir() / "upper.TXT") << "x";
  fs::create_directory(m.lists_dir() / "folder.txt");
  io.restart();
  ASSERT_TRUE(quorvel::testing::run_sync(io, m.ensure_embedded_list()));
  EXPECT_EQ(*read_whole_file(path), "mine");
  EXPECT_FALSE(m.has_downloaded_lists());
  std::ofstream(m.lists_dir() / "x.txt") << "x";
  EXPECT_TRUE(m.has_downloaded_lists());
}

}  // namespace
}  // namespace quorvel::adblock
