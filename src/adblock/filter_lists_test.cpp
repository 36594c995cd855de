/*
 * Checks the filter-list catalogue, the level names and the text helpers directly, then runs
 * FilterListManager downloads against a local HTTPS list server whose paths can be made to fail in
 * chosen ways. DownloadTest gives each test a fresh temporary data folder and a manager whose
 * every list points at that server and trusts its CA file. Tests that need stored copies first
 * download every list with the default timeout, then inject failures, so the refresh can be
 * compared with the files already on disk.
 */
#include "adblock/filter_lists.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "adblock/testing/list_server.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/testing/run_sync.h"

namespace quorvel::adblock {
namespace {

namespace fs = std::filesystem;

// Levels nest: Basic has 2 lists, Standard adds 8 to make 10, and Strict adds the last 7 to make
// 17. The same 2, 10 and 17 come back as write counts in the download test.
TEST(FilterListCatalogue, NamesLevelsAndFiles) {
  auto lists = filter_list_catalogue(ListHosts::all("https://h"));
  ASSERT_EQ(lists.size(), 17u);
  std::size_t basic = 0, standard = 0;
  std::set<std::string> files;
  for (const auto& l : lists) {
    if (l.level == FilterLevel::Basic) ++basic;
    if (l.level == FilterLevel::Standard) ++standard;
    EXPECT_TRUE(l.url.starts_with("https://h/")) << l.url;
    // Seventeen distinct file names prove that no two catalogue names sanitize to the same file.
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
  // Parsing is exact: case, trailing space and the empty text all fail, and the error echoes the
  // input as given.
  for (const char* bad : {"basic", "", "Strict ", "STRICT"}) {
    auto parsed = parse_filter_level(bad);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().display(), std::string("Invalid filter level: ") + bad);
  }
}

// Leading whitespace is skipped before the "!" and "[" checks, so "  ! d" and "\t[x]" are not
// rules, while "#c" is one. Bare "\r" also ends a line, and a leading byte-order mark is dropped
// so "! Title" still reads as a comment.
TEST(FilterListText, RuleCountsAndLossyDecoding) {
  struct Case {
    std::string text;
    std::size_t rules;
  } cases[] = {
      {"", 0},
      {"! c\n[Adblock]\n\n   \n", 0},
      {"a\r\nb\n#c\n  ! d\n\t[x]\ne", 4},
      {"||a^\n||b^", 2},
      // Saved on an old Mac, or with a byte-order mark: read line by line.
      {"||a^\r||b^\r! c\r||d^\r", 3},
      {"\xEF\xBB\xBF! Title: x\n||a^", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(count_rule_lines(c.text), c.rules) << c.text;
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  // A stray 0xFF becomes one U+FFFD. A sequence cut off at the end of the text also becomes one,
  // while an encoded surrogate is replaced byte by byte, giving three.
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// HTML is recognised after a byte-order mark and blank lines, in any case, after an XML
// declaration, or starting directly at "<head>".
TEST(FilterListText, HtmlDocumentsAreNotFilterLists) {
  const char* html[] = {
      "<!DOCTYPE html>\n<html><head><title>Sign in to the Wi-Fi</title></head>",
      "\xEF\xBB\xBF  \r\n<HTML>\n<BODY>moved</BODY>",
      "<?xml version=\"1.0\"?>\n<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\">",
      "<head><meta http-equiv=\"refresh\" content=\"0; url=https://portal.example/\"></head>",
  };
  for (const char* text : html) EXPECT_EQ(not_a_filter_list(text), "an HTML document") << text;
  // "<html>" inside a comment or a selector does not count, and empty text is not HTML. The
  // download test reports an empty body as "empty" instead.
  const char* lists[] = {
      "[Adblock Plus 2.0]\n! <html> in a comment\n||a.example^",
      "||a.example^\nexample.com##html > body .ad",
      "<<not html, no marker>>",
      "",
  };
  for (const char* text : lists) EXPECT_EQ(not_a_filter_list(text), std::nullopt) << text;
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    char tmpl[] = "/tmp/quorvel-lists-test-XXXXXX";
    // mkdtemp makes a unique folder, so parallel test runs never share a lists folder.
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    data_ = tmpl;
  }
  ~DownloadTest() override {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(data_, ec);
  }
  FilterListManager manager(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return FilterListManager(data_, {.hosts = ListHosts::all(server_.origin()), .ca_file = server_.ca_file(),
                                     .request_timeout = timeout});
  }
  // Each call uses a fresh io_context, and run_sync blocks until download_lists has finished.
  Result<ListDownload> download(FilterListManager& m, std::optional<FilterLevel> level = std::nullopt) {
    boost::asio::io_context io;
    return quorvel::testing::run_sync(io, m.download_lists(level));
  }
  std::size_t txt_files() const {
    std::size_t n = 0;
    // directory_iterator throws when the folder is missing, so this is only called after a
    // download has created it.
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
  // An explicit level overrides the manager's level; the next call has none and so uses the level
  // just set.
  auto basic = download(m, FilterLevel::Basic);
  ASSERT_TRUE(basic) << basic.error().display();
  EXPECT_EQ(basic->written, 2u);
  EXPECT_TRUE(basic->failed.empty());
  EXPECT_TRUE(capture.contains("Filter list download complete downloaded=2 total=17 level=Basic"));
  m.set_level(FilterLevel::Standard);
  EXPECT_EQ(download(m)->written, 10u);
  EXPECT_EQ(download(m, FilterLevel::Strict)->written, 17u);
  // Seventeen files after three runs means the later runs replaced the earlier files rather than
  // adding copies.
  EXPECT_EQ(txt_files(), 17u);
  EXPECT_TRUE(m.has_downloaded_lists());
  // The fixture is the real list, byte for byte.
  auto easylist = read_whole_file(data_ / "adblock" / "filter_lists" / "easylist.txt");
  auto fixture = read_whole_file(fs::path(QUORVEL_FILTER_FIXTURES) / "easylist.txt");
  ASSERT_TRUE(easylist && fixture);
  EXPECT_EQ(*easylist, *fixture);
}

TEST_F(DownloadTest, FailedListsKeepTheirPreviousFile) {
  // The lists' first download takes the usual limit: 2 MB of EasyList over
  // TLS can take longer than the stall's on a loaded machine.
  {
    // Stored copies are needed: the shrink check for uBlock Filters compares against them, and the
    // before map reads them.
    auto first = manager();
    ASSERT_EQ(download(first, FilterLevel::Strict)->written, 17u);
  }
  // Short enough for the stalled list to fail within the test.
  auto m = manager(std::chrono::seconds(2));
  const fs::path dir = m.lists_dir();
  std::map<std::string, std::string> before;
  for (const char* f : {"easylist.txt", "easyprivacy.txt", "adguard_base.txt", "adguard_tracking.txt",
                        "ombrix_annoyances.txt", "adguard_annoyances.txt", "ublock_annoyances.txt",
                        "ublock_privacy.txt", "ublock_filters.txt"}) {
    before[f] = *read_whole_file(dir / f);
  }
  // "\\n" puts a backslash-n into the JSON body, which the server decodes to a newline. The header
  // plus nine rules gives 9 rule lines, one under the minimum of 10.
  std::string nine = "! header\\n";
  for (int i = 0; i < 9; ++i) nine += "||nine" + std::to_string(i) + ".test^\\n";
  server_.fail(R"({"path": "/easylist/easylist.txt", "mode": "status", "status": 404})");
  server_.fail(R"({"path": "/easylist/easyprivacy.txt", "mode": "empty", "status": 204})");
  server_.fail(R"({"path": "/extension/ublock/filters/2_without_easylist.txt", "mode": "reset"})");
  server_.fail(R"({"path": "/extension/ublock/filters/3.txt", "mode": "stall", "seconds": 5})");
  server_.fail(R"({"path": "/ombrix-annoyance.txt", "mode": "redirect_http"})");
  server_.fail(R"({"path": "/extension/ublock/filters/14.txt", "mode": "body", "body": ")" + nine + R"("})");
  // A captive portal's page of 26 lines, and a real list (thousands of
  // rules) cut down to a dozen.
  std::string portal = "<!DOCTYPE html>\\n<html>\\n<head><title>Hotel Wi-Fi</title></head>\\n<body>\\n";
  // The portal page has 4 + 21 + 1 = 26 lines, enough to pass the 10-rule minimum if they were
  // counted as rules, so only the HTML check refuses it.
  for (int i = 0; i < 21; ++i) portal += "<p>Accept the terms " + std::to_string(i) + "</p>\\n";
  portal += "</body></html>\\n";
  std::string dozen;
  // Twelve rules pass the minimum but fall under a quarter of the stored copy's thousands. The
  // list is refused and its count is remembered, so a second download of about the same size would
  // be taken.
  for (int i = 0; i < 12; ++i) dozen += "||cut" + std::to_string(i) + ".test^\\n";
  server_.fail(R"({"path": "/uAssets/filters/privacy.txt", "mode": "body", "body": ")" + portal + R"("})");
  server_.fail(R"({"path": "/uAssets/filters/filters.txt", "mode": "body", "body": ")" + dozen + R"("})");
  // A redirect to another HTTPS origin is followed.
  server_.fail(R"({"path": "/uAssets/filters/annoyances-others.txt", "mode": "redirect_https", "host": "localhost", "times": 1})");
  log::ScopedCapture capture;
  auto written = download(m);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->written, 2u);  // 10 less the eight failures
  std::map<std::string, std::string> failed;
  std::vector<std::string> names;
  for (const auto& f : written->failed) {
    names.push_back(f.name);
    failed[f.name] = f.reason;
  }
  // Failures are reported in catalogue order. The connection reset and the stall are the two
  // failures whose reasons are not pinned.
  EXPECT_EQ(names, (std::vector<std::string>{"EasyList", "EasyPrivacy", "AdGuard Base", "AdGuard Tracking",
                                             "Ombrix Annoyances", "AdGuard Annoyances", "uBlock Filters",
                                             "uBlock Privacy"}));
  EXPECT_EQ(failed["EasyList"], "status 404");
  EXPECT_EQ(failed["EasyPrivacy"], "empty");
  EXPECT_EQ(failed["AdGuard Annoyances"], "too few rules (9)");
  EXPECT_EQ(failed["uBlock Privacy"], "an HTML document");
  // The "from" count depends on the fixture, so only the new count of 12 is fixed.
  EXPECT_TRUE(failed["uBlock Filters"].starts_with("rule count fell from ") && failed["uBlock Filters"].ends_with(" to 12"))
      << failed["uBlock Filters"];
  EXPECT_TRUE(capture.contains("Downloaded text is not a filter list, skipping name=\"uBlock Privacy\" reason=\"an HTML document\""));
  EXPECT_TRUE(capture.contains("Filter list rule count collapsed, keeping the stored copy until a second download agrees name=\"uBlock Filters\" rules=12"));
  EXPECT_TRUE(capture.contains("Filter list download complete downloaded=2 total=17 level=Standard failed=\"EasyList (status 404), EasyPrivacy (empty),"));
  EXPECT_TRUE(capture.contains("Filter list download returned non-200 status name=EasyList status=404"));
  EXPECT_TRUE(capture.contains("Filter list empty name=EasyPrivacy"));
  EXPECT_TRUE(capture.contains("Filter list has too few rules, skipping name=\"AdGuard Annoyances\" rules=9"));
  EXPECT_TRUE(capture.contains("not HTTPS refused"));
  EXPECT_TRUE(capture.contains("Filter list downloaded name=\"uBlock Annoyances\""));
  // Every file read before the run is unchanged. For the failed lists that is their kept copy;
  // uBlock Annoyances was rewritten with identical bytes.
  for (const auto& [file, text] : before) EXPECT_EQ(*read_whole_file(dir / file), text) << file;
  // No refused or failed list leaves its ".tmp" behind.
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST_F(DownloadTest, OversizedBodyIsRefused) {
  FilterListManager m(data_, {.hosts = ListHosts::all(server_.origin()), .ca_file = server_.ca_file(),
                              .max_body_bytes = 1024 * 1024});
  log::ScopedCapture capture;
  auto written = download(m, FilterLevel::Basic);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->written, 0u);  // both real lists are over 1 MiB
  EXPECT_TRUE(capture.contains("Failed to download filter list name=EasyList"));
}

TEST_F(DownloadTest, ListsTogetherStayWithinTheEngineReadLimit) {
  // EasyList (1.9 MB) fits, EasyPrivacy (1.4 MB) would take the folder past 3 MiB.
  FilterListManager m(data_, {.hosts = ListHosts::all(server_.origin()), .ca_file = server_.ca_file(),
                              .max_total_bytes = 3 << 20});
  for (int run = 0; run < 2; ++run) {
    // The second time EasyList replaces its own copy, which does not count.
    log::ScopedCapture capture;
    auto r = download(m, FilterLevel::Basic);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->written, 1u) << run;
    ASSERT_EQ(r->failed.size(), 1u) << run;
    EXPECT_EQ(r->failed[0].name, "EasyPrivacy");
    EXPECT_EQ(r->failed[0].reason, "the lists together would exceed 3145728 bytes");
    EXPECT_TRUE(capture.contains("Filter lists would exceed their size limit, skipping name=EasyPrivacy"));
  }
  // The size check runs before any write, so neither the list nor its temporary file appears.
  EXPECT_FALSE(fs::exists(m.lists_dir() / "easyprivacy.txt"));
  EXPECT_FALSE(fs::exists(m.lists_dir() / "easyprivacy.tmp"));
}

TEST_F(DownloadTest, CancelEndsRunningAndWaitingDownloadsAtOnce) {
  auto m = manager();
  // "drip" keeps the EasyList request in progress, so the first download is busy fetching while
  // the second waits for its turn.
  server_.fail(R"({"path": "/easylist/easylist.txt", "mode": "drip"})");
  boost::asio::io_context io;
  using Answer = std::optional<Result<ListDownload>>;
  auto keep = [](const FilterListManager& lists, Answer& out) -> boost::asio::awaitable<void> {
    out.emplace(co_await lists.download_lists(FilterLevel::Basic));
  };
  Answer running_answer, waiting_answer;
  auto running = boost::asio::co_spawn(io, keep(m, running_answer), boost::asio::use_future);
  auto waiting = boost::asio::co_spawn(io, keep(m, waiting_answer), boost::asio::use_future);
  std::thread runtime([&io] { io.run(); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls the server's request log for up to 10 seconds, so the cancel lands after EasyList's
  // request has really started.
  while (server_.control("GET", "/__test/log").find("easylist.txt") == std::string::npos &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few bytes in
  const auto cancelled_at = std::chrono::steady_clock::now();
  m.cancel_downloads();
  for (auto* download : {&running, &waiting}) {
    // get() rethrows anything the coroutine threw, and each answer must then hold the cancellation
    // error.
    ASSERT_EQ(download->wait_for(std::chrono::seconds(5)), std::future_status::ready);
    download->get();
  }
  for (auto* answer : {&running_answer, &waiting_answer}) {
    ASSERT_TRUE(answer->has_value());
    ASSERT_FALSE(**answer);
    EXPECT_EQ((**answer).error().display(), "Filter list download cancelled");
  }
  // The 2-second bound leaves slack over the documented stop within about a second.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::milliseconds(2000));
  // io.run() returns once both coroutines have ended, so the join does not block.
  runtime.join();
  EXPECT_FALSE(fs::exists(m.lists_dir() / "easylist.txt"));
  EXPECT_FALSE(fs::exists(m.lists_dir() / "easyprivacy.txt")) << "nothing is fetched after the cancel";

  // A download asked for afterwards runs as usual.
  server_.control("DELETE", "/__test/fail");
  EXPECT_EQ(download(m, FilterLevel::Basic)->written, 2u);
}

TEST_F(DownloadTest, EmbeddedListWrittenOnlyWhenAbsent) {
  auto m = manager();
  boost::asio::io_context io;
  ASSERT_TRUE(quorvel::testing::run_sync(io, m.ensure_embedded_list()));
  const fs::path path = m.lists_dir() / "_embedded_minimal.txt";
  // The file is written with the embedded list's exact size. Its "_" prefix keeps it from counting
  // as a downloaded list.
  EXPECT_EQ(fs::file_size(path), 1944u);
  EXPECT_FALSE(m.has_downloaded_lists());
  std::ofstream(path) << "mine";
  // ".TXT" in upper case and a directory named "folder.txt" both fall outside the regular-file
  // ".txt" rule.
  std::ofstream(m.lists_dir() / "upper.TXT") << "x";
  fs::create_directory(m.lists_dir() / "folder.txt");
  // restart() lets the same io_context run again after the first run_sync has ended its run.
  io.restart();
  ASSERT_TRUE(quorvel::testing::run_sync(io, m.ensure_embedded_list()));
  // The existing file is not overwritten, even though its content differs from the embedded list.
  EXPECT_EQ(*read_whole_file(path), "mine");
  EXPECT_FALSE(m.has_downloaded_lists());
  std::ofstream(m.lists_dir() / "x.txt") << "x";
  EXPECT_TRUE(m.has_downloaded_lists());
}

}  // namespace
}  // namespace quorvel::adblock
