/*
 * Exercises Updater against a local HTTP update site (UpdateSite) that serves files from a
 * temporary folder, and drives each coroutine to completion with run_sync. Each test builds a
 * Fixture, which owns the site's root, a temporary folder handed to Updater through FoldersIn, a
 * FakeLauncher that records hand-offs and a RecordingEventEmitter that collects progress events.
 * Tests steer the site with side files written by put (check.status, check.truncate,
 * check.trickle, check.redirect) and with query modes on download addresses (chunked, fixed, drip,
 * truncate, reset, stall, redirect). The site's /_requests listing shows which requests were sent.
 * The tests compare exact error texts, the files left on disk and the recorded event stream.
 */
#include "app/updater.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

#include "util/atomic_file.h"
#include "util/json.h"
#include "app/testing/update_site.h"
#include "platform/testing/test_folders.h"
#include "util/testing/run_sync.h"

extern char** environ;

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::UpdateSite;

// A uniquely named folder under the system temp folder, removed with all its contents on
// destruction; the error_code overload keeps the destructor from throwing when removal fails.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quorvel-up-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the template is a mutable
    // std::string passed through data().
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Records each hand-off's path and kind and the publisher it was asked to check, then returns
// `answer`. With `answer` empty every hand-off counts as verified and started, so tests see
// exactly what launch_installer passes on without running an installer.
class FakeLauncher : public platform::InstallerLauncher {
 public:
  // Set to a failure to see how Updater words each failure stage; it is returned on every call
  // until changed.
  std::optional<platform::InstallerFailure> answer;
  // Accumulates across calls until cleared, as the launch test does before each case.
  std::vector<std::pair<fs::path, platform::InstallerKind>> calls;
  // Holds only the publisher of the most recent call.
  std::string publisher;
  std::optional<platform::InstallerFailure> verify_and_start(const fs::path& p, platform::InstallerKind k,
                                                             const std::string& pub) override {
    calls.emplace_back(p, k);
    publisher = pub;
    return answer;
  }
};

// Declared ahead because Fixture::requests uses it before its definition below.
Result<HttpResponse> run_request(HttpClient& client, std::string url);

// Members are built in order, so site_root and temp exist before the site starts, and they are
// destroyed in reverse, so the site stops before its root is removed.
struct Fixture {
  TempDir site_root, temp;
  // Optional so the site is started in the constructor body, after its root's downloads folder
  // exists.
  std::optional<UpdateSite> site;
  std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
  RecordingEventEmitter events;

  Fixture() {
    fs::create_directories(site_root.path / "downloads");
    site.emplace(site_root.path);
  }
  // The version and the default platform make up the check address the first test expects, and the
  // publisher is what FakeLauncher must receive.
  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.update_site = site->base();
    s.app_version = "0.1.3";
    s.publisher = "Quorvel Test Publisher";
    s.idle_timeout = std::chrono::milliseconds(2000);  // long enough for a loaded machine, short for the stall case
    s.connect_timeout = std::chrono::milliseconds(2000);
    return s;
  }
  // Each Updater gets its own FoldersIn over temp.path but shares the fixture's launcher, so
  // hand-offs from any Updater made here are recorded in one place.
  Updater updater(UpdaterSettings s) const { return Updater(s, std::make_shared<quorvel::testing::FoldersIn>(temp.path), launcher); }
  Updater updater() const { return updater(settings()); }
  // The folders here have no runtime or cache folder: the shared one, with the uid.
  fs::path downloads() const { return temp.path / ("quorvel-updates-" + std::to_string(::geteuid())); }
  // The temporary stream is flushed and closed at the end of the statement, so the site can serve
  // the file right away; binary mode keeps package bytes unchanged.
  void put(const fs::path& relative, const std::string& data) const {
    std::ofstream(site_root.path / relative, std::ios::binary) << data;
  }
  // A fresh client with default options reads the site's request log as a JSON array of paths; a
  // failed read yields an empty list.
  std::vector<std::string> requests() const {
    HttpClient client({});
    auto r = run_request(client, site->base() + "/_requests");
    std::vector<std::string> out;
    if (r) out = nlohmann::json::parse(r->body).get<std::vector<std::string>>();
    // std::erase drops every listing entry, so counts taken before and after compare only the
    // updater's own traffic.
    std::erase(out, "/_requests");  // the listings themselves
    return out;
  }
};

using quorvel::testing::run_sync;

// Sends a request with only the address set and waits for its result.
Result<HttpResponse> run_request(HttpClient& client, std::string url) {
  return run_sync(client.send({.url = std::move(url)}));
}

// The keys are in to_json's output order, which lets the first test compare the compact
// re-serialization with this text byte for byte.
constexpr const char* kCheckReply =
    R"({"update_available":true,"latest_version":"0.2.0","download_url":"/downloads/setup.msi",)"
    R"("release_notes":"Fixes","file_name":"setup.msi","file_size":1234})";

// Served as check.json for the check path; the test pins the exact query string built from the
// default platform and app_version "0.1.3", and that to_json writes the reply back unchanged.
TEST(UpdaterTest, CheckSendsTheDocumentedUrlAndReturnsTheReply) {
  Fixture f;
  ASSERT_GT(f.site->port(), 0) << "update site stand-in did not start";
  f.put("check.json", kCheckReply);
  auto info = run_sync(f.updater().fetch_update_info());
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(*info, (UpdateInfo{true, "0.2.0", "/downloads/setup.msi", "Fixes", "setup.msi", 1234}));
  EXPECT_EQ(f.requests().front(), "/api/update/check?platform=windows&current=0.1.3");
  EXPECT_EQ(*json::write_compact(to_json(*info)), kCheckReply);
}

// Each case gets a new Fixture, so side files from one case cannot leak into the next.
TEST(UpdaterTest, CheckErrorTexts) {
  struct Case {
    const char* reply;
    const char* status;  // nullptr: 200
    std::string expected_prefix;
  };
  // Cases whose failure comes from parsing check only the prefix, because the parser's own wording
  // follows the colon.
  const Case cases[] = {
      {kCheckReply, "404", "Update server returned status 404"},
      {kCheckReply, "503", "Update server returned status 503"},
      {R"({"update_available":true,"latest_version":"0.2.0","download_url":"/d","file_name":"a.msi","file_size":1})",
       nullptr, "Failed to parse update response: missing field `release_notes`"},
      {R"({"update_available":"yes","latest_version":"0.2.0","download_url":"/d","release_notes":"","file_name":"a.msi","file_size":1})",
       nullptr, "Failed to parse update response: invalid type"},
      {R"({"update_available":true,"latest_version":"0.2.0","latest_version":"0.3.0","download_url":"/d","release_notes":"","file_name":"a.msi","file_size":1})",
       nullptr, "Failed to parse update response: duplicate key"},
      {R"({"update_available":true,"latest_version":"0.2.0","download_url":"/d","release_notes":"","file_name":"a.msi","file_size":-1})",
       nullptr, "Failed to parse update response: "},
      {"not json", nullptr, "Failed to parse update response: "},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.put("check.json", c.reply);
    // The site then answers with that status and the valid body, so the status alone must cause
    // the failure.
    if (c.status) f.put("check.status", c.status);
    auto info = run_sync(f.updater().fetch_update_info());
    ASSERT_FALSE(info) << c.reply;
    EXPECT_EQ(info.error().kind(), AppError::Kind::Other);
    EXPECT_TRUE(info.error().text().starts_with(c.expected_prefix)) << info.error().text();
    if (c.status) {
      // A status failure's text is exactly the prefix, with nothing appended.
      EXPECT_EQ(info.error().text(), c.expected_prefix);
    }
  }
  Fixture extra;
  // Inserting at index 1, right after the opening brace, gives
  // {"channel":"beta","update_available":..., an unknown first key.
  extra.put("check.json", std::string(kCheckReply).insert(1, R"("channel":"beta",)"));
  EXPECT_TRUE(run_sync(extra.updater().fetch_update_info())) << "additional keys are accepted";

  // A reply whose body breaks off: its status decides first, then the
  // unreadable body is a parse failure, not a missing response.
  for (const auto& [status, expected_prefix] :
       {std::pair<const char*, std::string>{nullptr, "Failed to parse update response: "},
        {"404", "Update server returned status 404"}}) {
    Fixture cut;
    cut.put("check.json", kCheckReply);
    // Written empty: only the file's presence matters here.
    cut.put("check.truncate", "");
    if (status) cut.put("check.status", status);
    auto r = run_sync(cut.updater().fetch_update_info());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(expected_prefix)) << r.error().text();
  }

  Fixture down;
  auto s = down.settings();
  s.update_site = "http://127.0.0.1:1";  // nothing listens there
  auto info = run_sync(down.updater(s).fetch_update_info());
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().text().starts_with("Network error checking for updates: ")) << info.error().text();
}

// Bytes depend on their position, e.g. byte 2 is (2*131)%251 = 11, so reordered, dropped or
// repeated chunks fail the comparison; byte 0 is a zero, so text-only handling would also show.
std::string package(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) % 251);
  return data;
}

TEST(UpdaterTest, ChecksAndPackagesHaveLimits) {
  {
    Fixture f;
    f.put("check.json", kCheckReply);
    auto s = f.settings();
    // kCheckReply is far longer than 16 bytes, so the reply is refused while it is read, and the
    // text quotes the limit.
    s.max_check_bytes = 16;
    auto info = run_sync(f.updater(s).fetch_update_info());
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().text(), "Network error checking for updates: response body larger than 16 bytes");
  }
  {
    // Each byte arrives before the idle limit, the whole reply never does.
    Fixture f;
    f.put("check.json", kCheckReply);
    f.put("check.trickle", "");
    auto s = f.settings();
    // Shorter than the 2000 ms idle limit, so only the whole-check limit can end the trickle.
    s.check_timeout = std::chrono::milliseconds(1000);
    auto info = run_sync(f.updater(s).fetch_update_info());
    ASSERT_FALSE(info);
    EXPECT_TRUE(info.error().text().starts_with("Network error checking for updates: ")) << info.error().text();
  }
  // Run once with the site's default framing and once chunked in 700-byte pieces; the same text in
  // both shows the package limit holds however the body is framed.
  for (const char* query : {"", "?mode=chunked&chunk=700"}) {
    Fixture f;
    f.put("downloads/setup.msi", package(5000));
    auto s = f.settings();
    s.max_package_bytes = 1000;
    auto path = run_sync(f.updater(s).download_installer(f.events, std::string("/downloads/setup.msi") + query, "setup.msi"));
    ASSERT_FALSE(path) << query;
    EXPECT_EQ(path.error().text(), "Update package larger than 1000 bytes") << query;
  }
}

TEST(UpdaterTest, PlainHttpIsRefusedBeyondThisMachine) {
  Fixture f;
  auto s = f.settings();
  s.update_site = "http://updates.invalid";
  auto info = run_sync(f.updater(s).fetch_update_info());
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text(),
            "Network error checking for updates: builder error: only https is allowed to updates.invalid");
  // Default settings keep the loopback site, so here the refusal comes from the download address's
  // own host; downloads use their own prefix.
  auto path = run_sync(f.updater().download_installer(f.events, "http://updates.invalid/setup.msi", "setup.msi"));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text(), "Failed to start download: builder error: only https is allowed to updates.invalid");
}

// Also checks that every recorded event carries the progress event's name.
std::vector<DownloadProgress> progress_events(const RecordingEventEmitter& events) {
  std::vector<DownloadProgress> out;
  for (const auto& e : events.events()) {
    EXPECT_EQ(e.name, "update-download-progress");
    auto j = nlohmann::json::parse(e.payload);
    out.push_back({j["downloaded_bytes"].get<std::uint64_t>(), j["total_bytes"].get<std::uint64_t>(),
                   j["percent"].get<double>()});
  }
  return out;
}

// With a length, each event's percent is downloaded*100/total, e.g. 150000 of 300000 bytes gives
// 50.0; downloaded bytes rise strictly and the last event is exactly 100.
TEST(UpdaterTest, DownloadWithALengthReportsProgress) {
  Fixture f;
  const std::string data = package(300000);
  f.put("downloads/setup.msi", data);
  auto path = run_sync(f.updater().download_installer(f.events, "/downloads/setup.msi", "setup.msi"));
  ASSERT_TRUE(path) << path.error().text();
  // The file is stored under the name given, inside the user's updates folder.
  EXPECT_EQ(*path, (f.downloads() / "setup.msi").string());
  EXPECT_EQ(read_whole_file(*path), data);
  auto events = progress_events(f.events);
  ASSERT_GE(events.size(), 1u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].total_bytes, data.size());
    if (i) {
      EXPECT_GT(events[i].downloaded_bytes, events[i - 1].downloaded_bytes);
    }
    EXPECT_DOUBLE_EQ(events[i].percent, events[i].downloaded_bytes * 100.0 / data.size());
  }
  EXPECT_EQ(events.back().downloaded_bytes, data.size());
  EXPECT_DOUBLE_EQ(events.back().percent, 100.0);
  // The relative address was resolved against update_site, as the logged path shows.
  EXPECT_EQ(f.requests().back(), "/downloads/setup.msi");
}

TEST(UpdaterTest, DownloadWithoutALengthReportsPercentZero) {
  Fixture f;
  const std::string data = package(50000);
  f.put("downloads/setup.exe", data);
  // An absolute address is used unchanged.
  auto path = run_sync(f.updater().download_installer(f.events, f.site->base() + "/downloads/setup.exe?mode=chunked&chunk=7000",
                                                 "setup.exe"));
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(read_whole_file(*path), data);
  auto events = progress_events(f.events);
  ASSERT_GE(events.size(), 1u);
  for (const auto& e : events) {
    EXPECT_EQ(e.total_bytes, 0u);
    // Without an announced length, total stays 0 and percent stays 0, yet the last event still
    // reports every byte.
    EXPECT_EQ(e.percent, 0.0);
  }
  EXPECT_EQ(events.back().downloaded_bytes, data.size());
}

TEST(UpdaterTest, ProgressComesAFewTimesASecondAndForTheLastByte) {
  // Thousands of small chunks, with a length and without.
  for (const char* query : {"?mode=chunked&chunk=64", "?mode=fixed"}) {
    Fixture f;
    const std::string data = package(2'000'000);
    f.put("downloads/setup.msi", data);
    const auto started = std::chrono::steady_clock::now();
    auto path = run_sync(f.updater().download_installer(f.events, std::string("/downloads/setup.msi") + query, "setup.msi"));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(path) << path.error().text();
    auto events = progress_events(f.events);
    ASSERT_GE(events.size(), 1u) << query;
    // At most one per 250 ms, plus the last.
    EXPECT_LE(events.size(), static_cast<std::size_t>(took / std::chrono::milliseconds(250)) + 2) << query;
    for (std::size_t i = 1; i < events.size(); ++i) EXPECT_GT(events[i].downloaded_bytes, events[i - 1].downloaded_bytes);
    EXPECT_EQ(events.back().downloaded_bytes, data.size()) << query;
  }
}

// The idle limit is raised to 5 s, so only the rate floor (10 bytes/s over 2 s) can end this
// download, and it must end before 5 s.
TEST(UpdaterTest, ADownloadBelowTheRateFloorFailsAndLeavesNoFile) {
  Fixture f;
  f.put("downloads/setup.msi", package(1000));
  auto s = f.settings();
  s.idle_timeout = std::chrono::seconds(5);  // each byte comes well within it
  s.min_rate_bytes_per_second = 10;
  s.min_rate_window = std::chrono::milliseconds(2000);
  const auto started = std::chrono::steady_clock::now();
  auto path = run_sync(f.updater(s).download_installer(f.events, "/downloads/setup.msi?mode=drip&every=0.2", "setup.msi"));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text(), "Download stream error: transfer too slow: under 10 bytes/s for 2 s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // A failed download leaves no file.
  EXPECT_FALSE(fs::exists(f.downloads() / "setup.msi"));
}

TEST(UpdaterTest, FailedDownloadsLeaveNoPartialFile) {
  struct Case {
    const char* query;
    std::uint64_t max_package_bytes;
  };
  // 1u << 30 (1073741824 bytes) is far above the 400000-byte package, so only the last case hits
  // the package limit.
  for (const Case c : {Case{"?mode=truncate", 1u << 30}, Case{"?mode=reset", 1u << 30}, Case{"?mode=stall&stall=20", 1u << 30},
                       Case{"?mode=chunked&chunk=700", 1000}}) {
    Fixture f;
    f.put("downloads/setup.msi", package(400000));
    // A package of that name from before goes too: it was being replaced.
    fs::create_directories(f.downloads());
    std::ofstream(f.downloads() / "setup.msi") << "old";
    auto s = f.settings();
    s.max_package_bytes = c.max_package_bytes;
    auto path = run_sync(f.updater(s).download_installer(f.events, std::string("/downloads/setup.msi") + c.query, "setup.msi"));
    ASSERT_FALSE(path) << c.query;
    EXPECT_FALSE(fs::exists(f.downloads() / "setup.msi")) << c.query << ": " << path.error().text();
  }
}

TEST(UpdaterTest, EveryRedirectMeetsTheHttpsRule) {
  // A loopback site may use plain http; a redirect from it to plain http
  // elsewhere is refused, to another loopback port followed.
  Fixture f;
  // The check now answers with a redirect to this plain-http address on another host.
  f.put("check.redirect", "http://updates.invalid/api/update/check");
  auto info = run_sync(f.updater().fetch_update_info());
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text(),
            "Network error checking for updates: redirect to http://updates.invalid/api/update/check refused: "
            "builder error: only https is allowed to updates.invalid");

  Fixture other;
  other.put("check.json", kCheckReply);
  // The same fixture's redirect now points to a second loopback site, which serves kCheckReply;
  // success shows the redirect was followed.
  f.put("check.redirect", other.site->base() + "/api/update/check?platform=windows&current=0.1.3");
  ASSERT_TRUE(run_sync(f.updater().fetch_update_info()));

  f.put("downloads/setup.msi", "pkg");
  // The same rule applies to redirects of a download, and the refused download leaves no file.
  auto path = run_sync(f.updater().download_installer(f.events, "/downloads/setup.msi?mode=redirect&to=http://updates.invalid/setup.msi", "setup.msi"));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text(),
            "Failed to start download: redirect to http://updates.invalid/setup.msi refused: builder error: only https "
            "is allowed to updates.invalid");
  EXPECT_FALSE(fs::exists(f.downloads() / "setup.msi"));
  other.put("downloads/setup.msi", "pkg");
  // A redirect to another loopback port is followed and its body is stored.
  path = run_sync(f.updater().download_installer(f.events, "/downloads/setup.msi?mode=redirect&to=" + other.site->base() + "/downloads/setup.msi", "setup.msi"));
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(read_whole_file(*path), "pkg");
}

TEST(UpdaterTest, BrokenDownloadsAreStreamErrorsNotFinishedFiles) {
  for (const char* mode : {"truncate", "reset", "stall"}) {
    Fixture f;
    f.put("downloads/setup.msi", package(400000));
    auto started = std::chrono::steady_clock::now();
    // stall=20 matters only to stall mode; the 10 s bound shows that the 2 s idle limit, not the
    // 20 s stall, ends it.
    auto path = run_sync(f.updater().download_installer(f.events, std::string("/downloads/setup.msi?mode=") + mode + "&stall=20",
                                                   "setup.msi"));
    ASSERT_FALSE(path) << mode << " gave " << *path;
    EXPECT_TRUE(path.error().text().starts_with("Download stream error: ")) << mode << ": " << path.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << mode << ": the idle limit ends a stall";
  }
}

TEST(UpdaterTest, ABodyBrokenBeforeItsFirstByteIsAStreamError) {
  // A one-byte package: "half" of it is nothing, so the body breaks off
  // right after the reply's status and headers.
  for (const char* mode : {"truncate", "reset"}) {
    Fixture f;
    f.put("downloads/setup.msi", "x");
    auto path = run_sync(f.updater().download_installer(f.events, std::string("/downloads/setup.msi?mode=") + mode,
                                                   "setup.msi"));
    ASSERT_FALSE(path) << mode << " gave " << *path;
    EXPECT_TRUE(path.error().text().starts_with("Download stream error: ")) << mode << ": " << path.error().text();
  }
}

TEST(UpdaterTest, ADownloadNeverWritesThroughAFolderOrLinkOfSomeoneElse) {
  // The temporary folder is shared; another user may have made the
  // folder's name first, or a link to some other file may lie in it. What
  // is not ours is never used: the download goes to a folder of the user's
  // own beside it, and the install takes it from there.
  enum class Link { None, Symbolic, Hard, FolderIsALink };
  struct Case {
    const char* what;
    bool foreign_owner;  // the folder belongs to another user (needs root)
    unsigned mode;
    Link link;            // what "setup.msi" (or the folder) is before the download
    bool elsewhere;       // the download lands in another folder of ours
  };
  const Case cases[] = {
      {"another user's open folder", true, 0777, Link::Symbolic, true},
      {"another user's closed folder", true, 0755, Link::None, true},
      {"a link at the folder's name", false, 0755, Link::FolderIsALink, true},
      // A link is replaced by the new package, not written through.
      {"a symbolic link in our own folder", false, 0755, Link::Symbolic, false},
      {"a hard link in our own folder", false, 0755, Link::Hard, false},
      {"our own folder open to all", false, 0777, Link::None, false},
  };
  // Handing a folder to another owner needs root; without it those cases are skipped, not failed.
  for (const auto& c : cases) {
    if (c.foreign_owner && ::geteuid() != 0) {
      std::cout << "skipped (needs root): " << c.what << "\n";
      continue;
    }
    Fixture f;
    f.put("downloads/setup.msi", package(1000));
    const fs::path folder = f.downloads();
    // A file outside the folder with known content; any write through a link would change it, and
    // this is checked before the download's own result.
    const fs::path victim = f.temp.path / "victim";
    std::ofstream(victim) << "precious";
    if (c.link == Link::FolderIsALink) {
      fs::create_directory(f.temp.path / "theirs");
      // The folder's name is a symbolic link to a directory "theirs"; nothing may land there.
      fs::create_directory_symlink(f.temp.path / "theirs", folder);
    } else {
      fs::create_directory(folder);
      if (c.link == Link::Symbolic) fs::create_symlink(victim, folder / "setup.msi");
      if (c.link == Link::Hard) fs::create_hard_link(victim, folder / "setup.msi");
      // chmod comes after the links are made, so the mode given is the folder's final mode.
      ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    }
    if (c.foreign_owner) {
      // Gives the folder to uid and gid 65534, which differ from root's, so the folder is not
      // ours.
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }

    auto path = run_sync(f.updater().download_installer(f.events, "/downloads/setup.msi", "setup.msi"));
    EXPECT_EQ(read_whole_file(victim), "precious") << c.what;
    ASSERT_TRUE(path) << c.what << ": " << path.error().text();
    EXPECT_EQ(read_whole_file(*path), package(1000));
    EXPECT_FALSE(fs::is_symlink(*path)) << c.what;
    const fs::path landed = fs::path(*path).parent_path();
    // `elsewhere` says whether the package had to land in a folder other than downloads().
    EXPECT_EQ(landed != folder, c.elsewhere) << c.what << ": " << *path;
    // The folder the file landed in has no group or other permission bits.
    EXPECT_EQ(fs::status(landed).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
        << c.what << ": the folder is closed to others before the file is made";
    EXPECT_FALSE(fs::exists(f.temp.path / "theirs" / "setup.msi")) << c.what;
    // FakeLauncher accepts by default, so success shows launch_installer takes the same folder the
    // download used.
    EXPECT_TRUE(f.updater().launch_installer(*path)) << c.what << ": the install finds the same folder";
  }
}

TEST(UpdaterTest, TheBuildsVersionIsTheApplicationsVersion) {
  // The check reports the version the application configuration carries.
  EXPECT_EQ(default_updater_settings().app_version, "0.1.3");
}

TEST(UpdaterTest, DownloadErrorTextsAndRefusedNames) {
  Fixture f;
  // A missing file gives the exact status text.
  auto missing = run_sync(f.updater().download_installer(f.events, "/downloads/none.msi", "none.msi"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Download server returned status 404");
  auto empty = run_sync(f.updater().download_installer(f.events, "", "setup.msi"));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().text().starts_with("Failed to start download: ")) << empty.error().text();

  // Taken before the refused names, so any request they sent would raise the count.
  const auto before = f.requests().size();
  // Names that leave the folder, and names Windows would open as a device
  // or store under another name than the one checked.
  const std::string refused[] = {"", ".", "..", "a/b.msi", "a\\b.msi", "c:setup.msi", "../setup.msi",
                                 "CON", "nul.msi", "Com1.exe", "lpt9.tar.gz", "AUX .msi", "prn",
                                 "setup.msi.", "setup.msi ", "a\tb.msi", "a\x7f.msi", std::string("a\0b.msi", 7),
                                 // Names that read as another (bidirectional controls), hidden or
                                 // starting blank.
                                 "a\u202Egpj.exe", "\u202Asetup.msi", "set\u202Cup.msi", "setup\u2066.msi",
                                 "setup\u2069.exe", "\u200Esetup.msi", "setup\u200F.exe", "\u202Bx.msi",
                                 "\u202Dx.msi", "\u2067x.msi", "\u2068x.msi", ".setup.msi", ".msi", " setup.msi",
                                 // Names that start with, or hide, an invisible or space-like
                                 // character other than a plain inner space.
                                 "\u00A0setup.msi", "\u200Bsetup.msi", "\uFEFFsetup.msi", "set\u061Cup.msi",
                                 "setup\u00AD.msi", "set\u2060up.msi", "setup.msi\u200B", "set\u3000up.msi",
                                 "x\u2029.msi", "\u202Fx.msi", "x\u2028.msi", "\u1680x.msi", "x\u0085.msi",
                                 "\U000E0041x.msi"};
  // A valid address goes with each name, so the failure comes from the name alone.
  for (const auto& name : refused) {
    auto r = run_sync(f.updater().download_installer(f.events, "/downloads/setup.msi", name));
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().text().starts_with("Invalid update file name")) << r.error().text();
  }
  EXPECT_EQ(f.requests().size(), before) << "a refused name sends no request";
  EXPECT_TRUE(f.events.events().empty());
  // Also covers the failed downloads above: none of them created the updates folder.
  EXPECT_FALSE(fs::exists(f.downloads())) << "a refused name writes nothing";

  // Near misses are ordinary names.
  f.put("downloads/setup.msi", "pkg");
  // Each must be accepted; next to the refused list they pin the boundary, e.g. com10.msi and
  // lpt0.exe succeed while Com1.exe and lpt9.tar.gz fail.
  for (const char* name : {"console.msi", "com10.msi", "lpt0.exe", "COM.msi", "nul_setup.msi", "set up.msi",
                           "r\u00e9sum\u00e9.msi", "\u2065x.msi", "\u00A1x.msi", "y\u0301.msi", "\u4E2D\u6587.msi"}) {
    auto r = run_sync(f.updater().download_installer(f.events, "/downloads/setup.msi", name));
    ASSERT_TRUE(r) << name << ": " << r.error().text();
  }
}

TEST(UpdaterTest, DefaultLimitsOfChecksAndDownloads) {
  const UpdaterSettings s;
  EXPECT_EQ(s.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(s.check_timeout, std::chrono::seconds(30));
  EXPECT_EQ(s.idle_timeout, std::chrono::seconds(60)) << "a download fails after 60 s without a byte";
}

// The second body is 5 bytes against 100000, so reading exactly "short" shows that no tail of the
// first file survives.
TEST(UpdaterTest, ASecondDownloadReplacesTheFirst) {
  Fixture f;
  f.put("downloads/a.msi", package(100000));
  ASSERT_TRUE(run_sync(f.updater().download_installer(f.events, "/downloads/a.msi", "setup.msi")));
  f.put("downloads/b.msi", "short");
  auto path = run_sync(f.updater().download_installer(f.events, "/downloads/b.msi", "setup.msi"));
  ASSERT_TRUE(path);
  EXPECT_EQ(read_whole_file(*path), "short");
}

TEST(UpdaterTest, LaunchChecksThePathAndHandsOverOnlyUpdatesFolderPackages) {
  Fixture f;
  const fs::path folder = f.downloads();
  fs::create_directories(folder);
  auto make = [&](const fs::path& p) { std::ofstream(p) << "pkg"; };
  for (const char* name : {"setup.msi", "setup.exe", "setup.EXE", "setup", ".msi", "setup.msi.txt", "NUL.msi", "com1.exe", "setup.msi."}) {
    make(folder / name);
  }
  make(f.temp.path / "elsewhere.msi");
  // A link inside the folder whose target lies outside it is refused, and the error names the path
  // as given.
  fs::create_symlink(f.temp.path / "elsewhere.msi", folder / "link.msi");
  const Updater updater = f.updater();

  struct Case {
    fs::path path;
    std::string error;  // empty: handed over
  };
  // Cases go through launch_installer in order; the upper-case "setup.EXE" is refused while
  // "setup.exe" is handed over.
  const Case cases[] = {
      {folder / "gone.msi", "Update file not found: " + (folder / "gone.msi").string()},
      {folder / "setup.EXE", "Unsupported installer format: .EXE"},
      {folder / "setup", "Unsupported installer format: ."},
      {folder / ".msi", "Invalid update file name: \".msi\""},  // no download stores a hidden name
      {folder / "setup.msi.txt", "Unsupported installer format: .txt"},
      {f.temp.path / "elsewhere.msi", "Refusing to install a file outside the updates folder: " + (f.temp.path / "elsewhere.msi").string()},
      {folder / "link.msi", "Refusing to install a file outside the updates folder: " + (folder / "link.msi").string()},
      {folder / "NUL.msi", "Invalid update file name: \"NUL.msi\""},
      {folder / "com1.exe", "Invalid update file name: \"com1.exe\""},
      {folder / "setup.msi.", "Invalid update file name: \"setup.msi.\""},
      {folder / "setup.msi", ""},
      {folder / "setup.exe", ""},
  };
  for (const auto& c : cases) {
    // Cleared per case so each case sees only its own hand-offs.
    f.launcher->calls.clear();
    auto s = updater.launch_installer(c.path.string());
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.path << ": " << s.error().text();
      ASSERT_EQ(f.launcher->calls.size(), 1u);
      // The launcher receives the canonical path, with the kind taken from the extension.
      EXPECT_EQ(f.launcher->calls[0].first, fs::canonical(c.path));
      EXPECT_EQ(f.launcher->calls[0].second,
                c.path.extension() == ".msi" ? platform::InstallerKind::Msi : platform::InstallerKind::Exe);
      EXPECT_EQ(f.launcher->publisher, "Quorvel Test Publisher");
    } else {
      ASSERT_FALSE(s) << c.path;
      EXPECT_EQ(s.error().text(), c.error);
      EXPECT_TRUE(f.launcher->calls.empty()) << c.path;
    }
  }
}

// The failure stage and the package kind pick the wording: a verification failure reads the same
// for both kinds, a start failure names MSI only for .msi.
TEST(UpdaterTest, LaunchFailureTexts) {
  using Stage = platform::InstallerFailure::Stage;
  Fixture f;
  const fs::path folder = f.downloads();
  fs::create_directories(folder);
  std::ofstream(folder / "a.msi") << "x";
  std::ofstream(folder / "a.exe") << "x";
  struct Case {
    const char* file;
    Stage stage;
    std::string expected;
  };
  const Case cases[] = {
      {"a.msi", Stage::Verification, "Installer signature check failed: not signed"},
      {"a.exe", Stage::Verification, "Installer signature check failed: not signed"},
      {"a.msi", Stage::Start, "Failed to launch MSI installer: not signed"},
      {"a.exe", Stage::Start, "Failed to launch installer: not signed"},
  };
  for (const auto& c : cases) {
    f.launcher->answer = platform::InstallerFailure{c.stage, "not signed"};
    auto s = f.updater().launch_installer((folder / c.file).string());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.expected);
  }
}

// Download from the update site and hand over to the Linux launcher, which
// checks the signature against a pinned CA.
TEST(UpdaterTest, DownloadedPackagesAreVerifiedBeforeTheHandOff) {
  // Skipped unless the cross compiler and signing tools exist.
  for (const char* tool : {"x86_64-w64-mingw32-gcc", "openssl", "osslsigncode"}) {
    if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0) GTEST_SKIP() << "needs " << tool;
  }
  Fixture f;
  // The script sits at a path relative to this source file; it writes the test packages and their
  // root.pem into the site's downloads folder.
  const fs::path script = fs::path(__FILE__).parent_path() / "../../tools/update_site/make_test_packages.sh";
  const fs::path packages = f.site_root.path / "downloads";
  ASSERT_EQ(std::system(("bash '" + script.string() + "' '" + packages.string() + "'").c_str()), 0);
  platform::InstallerLauncherSettings launcher_settings;
  launcher_settings.ca_file = packages / "root.pem";
  // A real platform launcher whose CA file is the generated root.pem.
  const Updater updater(f.settings(), std::make_shared<quorvel::testing::FoldersIn>(f.temp.path),
                        platform::make_installer_launcher(launcher_settings));
  struct Case {
    const char* served;
    std::string expected;
  };
  // Only the correctly signed package passes verification, so its failure is at the start stage.
  const Case cases[] = {
      {"signed.exe", "Failed to launch installer: Windows installer packages cannot be started on Linux"},
      {"tampered.exe", "Installer signature check failed: the package's signature does not verify"},
      {"plain.exe", "Installer signature check failed: the package's signature does not verify"},
      {"evil.exe",
       "Installer signature check failed: the package is signed by \"Somebody Else\", not by \"Quorvel Test Publisher\""},
  };
  for (const auto& c : cases) {
    // Each served package is stored under the same name, replacing the one before.
    auto path = run_sync(updater.download_installer(f.events, std::string("/downloads/") + c.served, "setup.exe"));
    ASSERT_TRUE(path) << path.error().text();
    auto launched = updater.launch_installer(*path);
    ASSERT_FALSE(launched) << c.served;
    EXPECT_EQ(launched.error().text(), c.expected) << c.served;
  }
}

TEST(UpdaterRecordsTest, ProgressFormAndReaderForms) {
  // 50 of 200 gives 25.0; a total of 0 gives percent 0.0 instead of dividing by zero; 1 of 3 gives
  // 33.33...
  EXPECT_EQ(*json::write_compact(to_json(make_progress(50, 200))),
            R"({"downloaded_bytes":50,"total_bytes":200,"percent":25.0})");
  EXPECT_EQ(*json::write_compact(to_json(make_progress(7, 0))), R"({"downloaded_bytes":7,"total_bytes":0,"percent":0.0})");
  EXPECT_DOUBLE_EQ(make_progress(1, 3).percent, 100.0 / 3);
  // An array holding the six values in field order is accepted as well, while null for a string
  // field is refused.
  auto arr = parse_update_info(R"([false,"0.1.3","https://x/y.msi","","y.msi",0])");
  ASSERT_TRUE(arr);
  EXPECT_FALSE(arr->update_available);
  EXPECT_FALSE(parse_update_info(R"({"update_available":true,"latest_version":null,"download_url":"/d",)"
                                 R"("release_notes":"","file_name":"a","file_size":1})"));
}

}  // namespace
}  // namespace quorvel::app
