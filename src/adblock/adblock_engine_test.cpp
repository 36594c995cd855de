/*
 * Tests the adblock loader against real temporary folders. Each EngineTest case gets a fresh lists
 * path under a mkdtemp parent and an engine on it. It reloads by running reload_from_dir to
 * completion on a private io_context, and asks the holder whether a script request from a fixed
 * page is blocked. The cases cover line splitting and UTF-8 checks, skipped files, the byte and
 * rule bounds that keep the old engine, the record of oversized files, and the whitelist file.
 */
#include "adblock/adblock_engine.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>

#include "filter_engine/request.h"
#include "util/log.h"
#include "util/testing/run_sync.h"

namespace quorvel::adblock {
namespace {

namespace fs = std::filesystem;

class EngineTest : public ::testing::Test {
 protected:
  static fs::path make_dir() {
    char tmpl[] = "/tmp/quorvel-engine-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    // Only the parent is created; the "lists" folder appears with the first put, so each case
    // starts with a missing folder.
    return fs::path(tmpl) / "lists";
  }
  // Removes the whole mkdtemp parent, errors ignored.
  ~EngineTest() override {
    std::error_code ec;
    fs::remove_all(dir_.parent_path(), ec);
  }
  void put(const std::string& name, const std::string& text) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  // A fresh io_context per reload, run until the coroutine finishes.
  Result<std::uint64_t> reload() {
    boost::asio::io_context io;
    return quorvel::testing::run_sync(io, engine_.reload_from_dir());
  }
  // Blocked means a rule matched and it was not an exception rule.
  bool blocked(const std::string& url) {
    auto request = filter_engine::FilterRequest::create(url, "https://page.example/", "script");
    auto r = engine_.holder()->check_network_request(*request);
    return r.matched && !r.exception;
  }
  // dir_ is declared before engine_, so it is initialized first and the engine gets the path.
  fs::path dir_ = make_dir();
  AdblockEngine engine_{dir_};
};

TEST(ListLines, CountsAsTheLoaderDoes) {
  EXPECT_EQ(split_list_lines("a\nb\nc").size(), 3u);
  EXPECT_EQ(split_list_lines("a\r\nb\r\nc\r\n").size(), 3u);
  EXPECT_EQ(split_list_lines("").size(), 0u);
  // Two line feeds make two empty lines; the final line end starts no third one.
  EXPECT_EQ(split_list_lines("\n\n").size(), 2u);
  EXPECT_EQ(split_list_lines("a\r\nb")[0], "a");
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  // A byte that cannot start a sequence, an overlong form, a surrogate, a cut-off sequence and a
  // value above U+10FFFF, one per check in is_valid_utf8.
  for (const char* bad : {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

TEST_F(EngineTest, MissingOrEmptyFolderKeepsTheEngine) {
  log::ScopedCapture capture;
  // With no folder yet, the reload returns 0 and logs a warning instead of failing.
  EXPECT_EQ(*reload(), 0u);
  EXPECT_TRUE(capture.contains("Filter lists directory does not exist"));
  put("a.txt", "||ads.example^\n");
  ASSERT_EQ(*reload(), 1u);
  fs::remove(dir_ / "a.txt");
  fs::create_directory(dir_ / "sub");
  // The folder now holds only a subdirectory, which is not a regular file, so nothing is read and
  // the 0 result leaves the old engine in place.
  EXPECT_EQ(*reload(), 0u);
  EXPECT_TRUE(blocked("https://ads.example/x.js"));  // the old engine stays
}

TEST_F(EngineTest, LoadsEveryRegularFileButUnfinishedDownloadsAndBrokenText) {
  put("a.txt", "! comment\n||ads.example^\n\n");
  put("b", "||b.example^\r\n||c.example^");
  put("easylist.tmp", "||half.example^\n");
  put("bad.txt", "||bad.example^\n\xFF\n");
  put("empty.txt", "");
  log::ScopedCapture capture;
  auto lines = reload();
  ASSERT_TRUE(lines);
  // a.txt gives three lines (comment, rule, blank) and b gives two, for 5. The .tmp file, bad.txt
  // (invalid UTF-8) and empty.txt add none. The count is of lines fed, not rules.
  EXPECT_EQ(*lines, 5u);
  EXPECT_TRUE(capture.contains("Failed to read filter list, skipping"));
  EXPECT_TRUE(blocked("https://ads.example/x.js"));
  EXPECT_TRUE(blocked("https://c.example/x.js"));
  EXPECT_FALSE(blocked("https://half.example/x.js"));
  EXPECT_FALSE(blocked("https://bad.example/x.js"));
}

TEST_F(EngineTest, ListsSavedWithAByteOrderMarkOrOldMacLineEndsBlock) {
  put("bom.txt", "\xEF\xBB\xBF||bom.test^\n||second.test^\n");
  put("mac.txt", "! Title: saved on a Mac\r||cr-one.test^\r||cr-two.test^\r");
  // Two lines from bom.txt and three from mac.txt, split at lone CRs: 5. The mark is dropped, so
  // the first rule still parses.
  ASSERT_EQ(*reload(), 5u);
  for (const char* url : {"https://bom.test/a.js", "https://second.test/a.js", "https://cr-one.test/a.js",
                          "https://cr-two.test/a.js"}) {
    EXPECT_TRUE(blocked(url)) << url;
  }
}

TEST_F(EngineTest, ABuildPastTheSizeLimitFailsAndKeepsTheEngine) {
  AdblockEngine small(dir_, {}, ListLimits{.max_total_bytes = 64});
  put("a.txt", "||ads.example^\n");
  boost::asio::io_context io;
  ASSERT_EQ(*quorvel::testing::run_sync(io, small.reload_from_dir()), 1u);
  // a.txt is 15 bytes, and 15 + 60 = 75 exceeds 64 in either read order, so the reload fails even
  // though b.txt holds only comment text.
  put("b.txt", std::string(60, '!'));
  io.restart();
  auto r = quorvel::testing::run_sync(io, small.reload_from_dir());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Filter lists larger than 64 bytes together");
  auto request = filter_engine::FilterRequest::create("https://ads.example/x.js", "https://page.example/", "script");
  EXPECT_TRUE(small.holder()->check_network_request(*request).matched) << "the old engine stays";
}

// A file past the per-list rule bound is left out and the others load; while
// it stays as it was it is not read again (its content here changed to text
// that would fail the read, with its size and time kept); once changed it
// is judged anew.
TEST_F(EngineTest, AFileWithTooManyRulesIsLeftOutAndNotReadAgainUntilItChanges) {
  AdblockEngine bounded(dir_, {}, ListLimits{.max_rules_per_list = 3});
  put("a.txt", "||ads.example^\n");
  // Four rule lines (the comment is not counted) against a bound of 3.
  put("big.txt", "! four rules\n||b1.example^\n||b2.example^\n||b3.example^\n||b4.example^\n");
  auto reload = [&bounded] {
    boost::asio::io_context io;
    return quorvel::testing::run_sync(io, bounded.reload_from_dir());
  };
  auto blocks = [&bounded](const char* url) {
    auto request = filter_engine::FilterRequest::create(url, "https://page.example/", "script");
    return bounded.holder()->check_network_request(*request).matched;
  };
  // The message as the capture renders it, with its fields appended.
  const std::string warning = "Filter list has too many rules, left out of the engine file=" + (dir_ / "big.txt").string() +
                              " rules=4 limit=3";
  {
    log::ScopedCapture capture;
    ASSERT_EQ(*reload(), 1u);
    EXPECT_TRUE(capture.contains(warning));
  }
  EXPECT_TRUE(blocks("https://ads.example/x.js"));
  EXPECT_FALSE(blocks("https://b1.example/x.js"));

  const auto modified = fs::last_write_time(dir_ / "big.txt");
  const auto size = fs::file_size(dir_ / "big.txt");
  // The same size and, just below, the same modified time make the recorded entry match. Its
  // content is now invalid UTF-8, which would log "Failed to read filter list" if the file were
  // read.
  put("big.txt", std::string(size - 1, 'x') + "\xFF");
  fs::last_write_time(dir_ / "big.txt", modified);
  {
    log::ScopedCapture capture;
    ASSERT_EQ(*reload(), 1u);
    EXPECT_TRUE(capture.contains(warning));
    EXPECT_FALSE(capture.contains("Failed to read filter list")) << "an unchanged oversized file is not read again";
  }
  // The size changes, so the file is judged anew. Two rules are within the bound of 3, so 1 + 2 =
  // 3 lines load.
  put("big.txt", "||b1.example^\n||b2.example^\n");
  ASSERT_EQ(*reload(), 3u);
  EXPECT_TRUE(blocks("https://b1.example/x.js"));
}

TEST_F(EngineTest, TooManyRulesTogetherFailAndKeepTheEngine) {
  AdblockEngine bounded(dir_, {}, ListLimits{.max_rules_total = 3});
  // Five lines but only two rules, so it passes the rule bound while the reload reports 5.
  put("a.txt", "! not a rule\n[Adblock]\n\n||ads.example^\n||b.example^\n");
  boost::asio::io_context io;
  ASSERT_EQ(*quorvel::testing::run_sync(io, bounded.reload_from_dir()), 5u);
  // Two more rules make 4 > 3, so this reload fails.
  put("b.txt", "||c.example^\n||d.example^\n");
  io.restart();
  auto r = quorvel::testing::run_sync(io, bounded.reload_from_dir());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Filter lists hold more than 3 rules together");
  auto request = filter_engine::FilterRequest::create("https://ads.example/x.js", "https://page.example/", "script");
  EXPECT_TRUE(bounded.holder()->check_network_request(*request).matched) << "the old engine stays";
  // After the mark, "||a^", "#x" and "||b^" count. "! c" is a comment, "  [h]" is a header after
  // its leading spaces, and "\t " is blank: 3.
  EXPECT_EQ(count_list_rules("\xEF\xBB\xBF||a^\r\n! c\r  [h]\r\n\t \n#x\r||b^"), 3u);
}

TEST_F(EngineTest, WhitelistRulesFileRoundTrip) {
  put("a.txt", "||ads.example^\n");
  boost::asio::io_context io;
  // Writes "@@" exception rules and reloads, so they override a.txt's block on ads.example.
  quorvel::testing::run_sync(io, engine_.update_whitelist({"ads.example", "b.example"}));
  EXPECT_EQ(whitelist_rules_text({"ads.example", "b.example"}), "@@||ads.example^\n@@||b.example^");
  EXPECT_FALSE(blocked("https://ads.example/x.js"));
  io.restart();
  // An empty host list deletes the file, and the reload brings the block back.
  quorvel::testing::run_sync(io, engine_.update_whitelist({}));
  EXPECT_FALSE(fs::exists(dir_ / kWhitelistRulesFile));
  EXPECT_TRUE(blocked("https://ads.example/x.js"));
}

}  // namespace
}  // namespace quorvel::adblock
