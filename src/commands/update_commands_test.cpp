// The update commands through the real core and dispatcher against the
// update-site stand-in (tools/update_site). The installer hand-off is the
// Windows launcher's own logic with the package's signature checked for real
// (osslsigncode against a pinned test CA) and the start recorded by a fake
// runner.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/testing/update_site.h"
#include "commands/testing/command_harness.h"
#include "platform/fake_command_runner.h"
#include "platform/linux/installer_linux.h"
#include "platform/windows/installer_windows.h"

namespace quorvel::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::kNoBackend;
using testing::text_of;
using testing::read_file;
using testing::CommandHarness;
using testing::HarnessSetup;
using testing::TempFolder;

// The publisher name the updater requires of a package's signer. The evil.exe case quotes it in
// its expected answer, so a change here must be made there too.
constexpr const char* kPublisher = "Quorvel Test Publisher";

// Each test gets two folders. site_root_ is what the update site serves, and temp_ holds the
// updater's folders. started_ records each argv the installer launcher would start, so a test can
// tell whether a package was handed over.
class UpdateCommandsTest : public ::testing::Test {
 protected:
  UpdateCommandsTest() {
    // The downloads folder exists before the site starts, so files put there or built by
    // make_packages are served under /downloads/.
    fs::create_directories(site_root_.path() / "downloads");
    site_.emplace(site_root_.path());
  }
  // Builds a harness whose updater asks this site, reports version 0.1.3 and requires kPublisher.
  // Its connect and idle timeouts of two seconds keep a silent site from stalling a test. The
  // launcher is the Windows one, with the backend below, so the Windows hand-off runs on this
  // host.
  std::unique_ptr<CommandHarness> make() {
    app::UpdaterSettings s;
    s.update_site = site_->base();
    s.app_version = "0.1.3";
    s.publisher = kPublisher;
    s.connect_timeout = std::chrono::seconds(2);
    s.idle_timeout = std::chrono::seconds(2);
    platform::windows::InstallerBackend backend;
    // verify_authenticode answers a reason only when the check fails, and that reason becomes the
    // error's text. On success an empty HeldPackage lets the launcher go on to start().
    backend.open_verified = [this](const fs::path& package, const std::string& publisher)
        -> Result<std::unique_ptr<platform::windows::HeldPackage>> {
      auto real = platform::make_command_runner();
      if (auto reason = platform::verify_authenticode(*real, package, site_root_.path() / "downloads" / "root.pem",
                                                      publisher)) {
        return AppError::other(*reason);
      }
      return std::make_unique<platform::windows::HeldPackage>();
    };
    // Only the argv reaches started_, and the held package is dropped with the lambda's argument.
    // A failure of the recording runner comes back as the Status.
    backend.start = [this](const std::vector<std::string>& argv, std::unique_ptr<platform::windows::HeldPackage>) {
      auto ran = started_->run(argv);
      if (!ran) return Status(ran.error());
      return ok();
    };
    HarnessSetup setup;
    setup.updater = std::make_shared<const app::Updater>(
        s, std::make_shared<quorvel::testing::FoldersIn>(temp_.path()),
        std::make_shared<platform::windows::WindowsInstallerLauncher>(std::move(backend)));
    // No connection backend and short timeouts. The updater built above is the only part of setup
    // these tests rely on.
    return std::make_unique<CommandHarness>(kNoBackend, nullptr, CommandHarness::short_timeouts(), std::move(setup));
  }
  void put(const std::string& relative, const std::string& data) {
    // Written in binary mode, so the site serves exactly these bytes; put("check.status", "500")
    // in the check test relies on this helper too.
    std::ofstream(site_root_.path() / relative, std::ios::binary) << data;
  }
  // The folders of FoldersIn have no runtime or cache folder, so the
  // updater's folder of the user's own is the shared one's name with the uid.
  fs::path updates() const { return temp_.path() / ("quorvel-updates-" + std::to_string(::geteuid())); }
  // Each tool is looked up with the shell's `command -v`. Any missing tool makes the signing test
  // skip rather than fail.
  static bool have_signing_tools() {
    for (const char* tool : {"x86_64-w64-mingw32-gcc", "openssl", "osslsigncode"}) {
      if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0) return false;
    }
    return true;
  }
  void make_packages() {
    // The script is found relative to this source file through __FILE__, so the test needs the
    // source tree at the path it was built from. The path is single-quoted for the shell.
    const fs::path script = fs::path(__FILE__).parent_path() / "../../tools/update_site/make_test_packages.sh";
    ASSERT_EQ(std::system(("bash '" + script.string() + "' '" + (site_root_.path() / "downloads").string() + "'").c_str()),
              0);
  }

  // Members are destroyed in reverse order of declaration, so site_ stops before site_root_ and
  // temp_ remove their folders.
  TempFolder site_root_, temp_;
  // Optional, so the site is constructed in the fixture's body only after the downloads folder
  // exists.
  std::optional<app::testing::UpdateSite> site_;
  std::shared_ptr<platform::FakeCommandRunner> started_ = std::make_shared<platform::FakeCommandRunner>();
};

TEST_F(UpdateCommandsTest, CheckAnswersTheSitesReplyWithItsSixKeys) {
  auto h = make();
  put("check.json",
      R"({"release_notes":"Fixes","update_available":true,"latest_version":"0.2.0","download_url":"/downloads/q.msi",)"
      R"("file_name":"q.msi","file_size":1234,"extra":[1]})");
  // The answer keeps six keys in a fixed order: "extra" is dropped, and release_notes moves from
  // first to fourth.
  EXPECT_EQ(text_of(h->call("check_for_updates")),
            R"({"update_available":true,"latest_version":"0.2.0","download_url":"/downloads/q.msi",)"
            R"("release_notes":"Fixes","file_name":"q.msi","file_size":1234})");
  put("check.status", "500");
  // With check.status set to 500, the reply's status alone becomes the error text.
  EXPECT_EQ(text_of(h->call("check_for_updates")), "Update server returned status 500");
}

TEST_F(UpdateCommandsTest, DownloadSendsProgressInOrderAndAnswersThePath) {
  auto h = make();
  const std::string package(10000, 'p');
  put("downloads/q.msi", package);
  // chunk=4000 on a 10000-byte package asks for a chunked reply with no length.
  auto path = h->call("download_update", R"({"downloadUrl":"/downloads/q.msi?mode=chunked&chunk=4000","fileName":"q.msi"})");
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(*path, ordered_json((updates() / "q.msi").string()).dump());
  EXPECT_EQ(read_file(updates() / "q.msi"), package);

  std::uint64_t last = 0;
  std::size_t progress = 0;
  for (const auto& event : h->events()) {
    if (event.name != "update-download-progress") continue;
    ++progress;
    auto payload = ordered_json::parse(event.payload);
    ASSERT_EQ(payload.size(), 3u);
    // Strictly increasing counts show the events arrive in write order, not in the order runtime
    // threads happen to run.
    EXPECT_GT(payload["downloaded_bytes"].get<std::uint64_t>(), last) << "in the order of the chunks";
    last = payload["downloaded_bytes"];
    EXPECT_EQ(payload["total_bytes"], 0) << "a chunked reply announces no length";
    EXPECT_EQ(payload["percent"], 0.0);
  }
  EXPECT_GE(progress, 1u);
  // The last event must report all 10000 bytes, even though 10000 is not a multiple of the
  // 4000-byte chunk.
  EXPECT_EQ(last, package.size()) << "the last byte's event always comes";

  // With a length, the percentages reach 100.
  auto fixed = h->call("download_update", R"({"downloadUrl":"/downloads/q.msi","fileName":"q.msi"})");
  ASSERT_TRUE(fixed);
  // events() still holds the first download's events, so back() is the last event of this second
  // call. The same name q.msi is written again.
  auto events = h->events();
  auto final_event = ordered_json::parse(events.back().payload);
  EXPECT_EQ(final_event["total_bytes"], package.size());
  EXPECT_EQ(final_event["percent"], 100.0);
}

TEST_F(UpdateCommandsTest, RefusedNamesSendNothingAndWriteNothing) {
  auto h = make();
  put("downloads/q.msi", "pkg");
  // Each name is refused: backslash paths, a drive prefix, a slash, the empty name, device names
  // in either case, a trailing dot or space, a leading dot or space, and bidirectional control
  // characters.
  for (const char* name : {"..\\\\q.msi", "C:\\\\q.msi", "a/q.msi", "", "NUL.msi", "com3.exe", "q.msi.", "q.msi ",
                           "a\u202Egpj.exe", "q\u2066.msi", ".q.msi", " q.msi"}) {
    const std::string args = ordered_json{{"downloadUrl", "/downloads/q.msi"}, {"fileName", name}}.dump();
    auto answer = h->call("download_update", args);
    ASSERT_FALSE(answer) << name;
    EXPECT_TRUE(answer.error().display().starts_with("Invalid update file name")) << answer.error().display();
  }
  // Not even the updates folder is created, so every name is refused before anything touches disk.
  EXPECT_FALSE(fs::exists(updates()));
  EXPECT_TRUE(h->events().empty());
  // A wrong type is refused by argument reading, with the argument and the command named in the
  // text.
  EXPECT_EQ(text_of(h->call("download_update", R"({"fileName":"q.msi","downloadUrl":7})")),
            "invalid args `downloadUrl` for command `download_update`: invalid type: number, expected a string");
}

TEST_F(UpdateCommandsTest, OnlyASignedDownloadFromTheUpdatesFolderIsHandedToTheInstaller) {
  if (!have_signing_tools()) GTEST_SKIP() << "needs mingw-w64, openssl and osslsigncode";
  make_packages();
  auto h = make();
  struct Case {
    const char* served;
    const char* stored;
    std::string answer;
  };
  // Only signed.exe passes, and it is stored as setup.exe so the stored name differs from the
  // served one. The others fail the signature check, and evil.exe is named as signed by another
  // publisher.
  const Case cases[] = {
      {"signed.exe", "setup.exe", "null"},
      {"tampered.exe", "tampered.exe", "Installer signature check failed: the package's signature does not verify"},
      {"plain.exe", "plain.exe", "Installer signature check failed: the package's signature does not verify"},
      {"evil.exe", "evil.exe",
       "Installer signature check failed: the package is signed by \"Somebody Else\", not by \"Quorvel Test Publisher\""},
      {"stray.exe", "stray.exe", "Installer signature check failed: the package's signature does not verify"},
  };
  for (const auto& c : cases) {
    // Cleared per case, so each check sees only the start of its own install.
    started_->clear_calls();
    const std::string args = ordered_json{{"downloadUrl", std::string("/downloads/") + c.served}, {"fileName", c.stored}}.dump();
    auto path = h->call("download_update", args);
    ASSERT_TRUE(path) << path.error().display();
    const std::string file = ordered_json::parse(*path).get<std::string>();
    EXPECT_EQ(text_of(h->call("install_update", ordered_json{{"filePath", file}}.dump())), c.answer) << c.served;
    if (c.answer == "null") {
      ASSERT_EQ(started_->calls().size(), 1u);
      // The installer gets one argument, the canonical path of the downloaded file.
      EXPECT_EQ(started_->calls()[0], (std::vector<std::string>{fs::canonical(file).string()}));
    } else {
      EXPECT_TRUE(started_->calls().empty()) << c.served << ": nothing started";
    }
  }

  // A signed package elsewhere, or reached through a link, is not the
  // download's: refused before its signature is even read.
  started_->clear_calls();
  const fs::path elsewhere = temp_.path() / "setup.exe";
  // A copy of the passing package outside the updates folder. The link inside the folder points at
  // it, and updates()/../setup.exe resolves to it too because updates() sits directly in temp_.
  fs::copy_file(site_root_.path() / "downloads" / "signed.exe", elsewhere);
  fs::create_symlink(elsewhere, updates() / "link.exe");
  for (const fs::path& p : {elsewhere, updates() / "link.exe", updates() / ".." / "setup.exe"}) {
    EXPECT_EQ(text_of(h->call("install_update", ordered_json{{"filePath", p.string()}}.dump())),
              "Refusing to install a file outside the updates folder: " + p.string());
  }
  // A name inside the folder that does not exist is not found rather than refused.
  EXPECT_EQ(text_of(h->call("install_update", ordered_json{{"filePath", (updates() / "none.exe").string()}}.dump())),
            "Update file not found: " + (updates() / "none.exe").string());
  EXPECT_TRUE(started_->calls().empty());
}

}  // namespace
}  // namespace quorvel::commands
