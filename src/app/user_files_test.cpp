#include "app/user_files.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdlib>
#include <optional>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/linux/known_folders_linux.h"
#include "platform/testing/test_folders.h"
#include "util/atomic_file.h"
#include "util/json.h"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quorvel-uf-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct Fixture {
  TempDir tmp;
  std::shared_ptr<quorvel::testing::FoldersIn> folders = std::make_shared<quorvel::testing::FoldersIn>(tmp.path / "Roaming");
  UserFiles files{folders};
  fs::path dir() const { return tmp.path / "Roaming" / "quorvel"; }
  std::string file(const char* name) const { return read_whole_file(dir() / name).value_or("<missing>"); }
  void put(const char* name, const std::string& text) const {
    fs::create_directories(dir());
    std::ofstream(dir() / name, std::ios::binary) << text;
  }
};

constexpr const char* kId = "0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60";

TEST(UserFilesTest, FirstLoadGivesDefaultsAndCreatesOnlyTheFolder) {
  Fixture f;
  EXPECT_EQ(f.files.load_preferences(), AppPreferences{});
  EXPECT_TRUE(fs::is_directory(f.dir()));
  EXPECT_FALSE(fs::exists(f.dir() / "preferences.json"));
  EXPECT_TRUE(f.files.load_recents().empty());
  EXPECT_TRUE(f.files.load_favorites().empty());
}

TEST(UserFilesTest, SavedByteForms) {
  Fixture f;
  ASSERT_TRUE(f.files.save_favorites({}));
  EXPECT_EQ(f.file("favorites.json"), "[]");
  ASSERT_TRUE(f.files.save_recents({}));
  EXPECT_EQ(f.file("recents.json"), "[]");
  ASSERT_TRUE(f.files.save_favorites({*Uuid::parse("0B9A5E0C3F1D4C2A9E7B1D2C3B4A5F60")}));
  EXPECT_EQ(f.file("favorites.json"), std::string("[\n  \"") + kId + "\"\n]");
  ASSERT_TRUE(f.files.save_recents({{*Uuid::parse(kId), "Oslo", "NO", "now"}}));
  EXPECT_EQ(f.file("recents.json"), std::string("[\n  {\n    \"server_id\": \"") + kId +
                                        "\",\n    \"city\": \"Oslo\",\n    \"country_code\": \"NO\",\n"
                                        "    \"connected_at\": \"now\"\n  }\n]");
  ASSERT_TRUE(f.files.save_preferences(AppPreferences{}));
  EXPECT_EQ(f.file("preferences.json"),
            "{\n  \"auto_connect_on_launch\": false,\n  \"launch_on_startup\": false,\n"
            "  \"kill_switch_enabled\": false,\n  \"notifications_enabled\": true,\n  \"custom_dns\": null,\n"
            "  \"minimize_to_tray_on_close\": true,\n  \"bonding_mode\": \"None\",\n  \"theme\": \"system\"\n}");
}

// Connection history and choices are the user's own: other local users
// cannot read them, whatever the process's umask.
TEST(UserFilesTest, SavedFilesAreReadableByTheirOwnerOnly) {
  Fixture f;
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(f.files.save_recents({{*Uuid::parse(kId), "Oslo", "NO", "now"}}));
  ASSERT_TRUE(f.files.save_favorites({}));
  ASSERT_TRUE(f.files.save_preferences(AppPreferences{}));
  ::umask(old_mask);
  for (const char* name : {"recents.json", "favorites.json", "preferences.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((f.dir() / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST(UserFilesTest, UnusableFilesLoadAsTheEmptyValue) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"preferences.json", "\xEF\xBB\xBF{\"theme\":\"dark\"}"},
      {"preferences.json", R"({"theme":"dark","kill_switch_enabled":1})"},
      {"preferences.json", R"({"theme":"dark"} trailing)"},
      {"preferences.json", "{\"theme\":\"\xFF\"}"},
      {"recents.json", std::string(R"([{"server_id":")") + kId + R"(","city":"A","country_code":"B","connected_at":"c"},)" +
                           R"({"server_id":")" + kId + R"(","country_code":"B","connected_at":"c"}])"},
      {"favorites.json", std::string(R"([")") + kId + R"(",])"},
      {"favorites.json", ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.put(c.name, c.text);
    EXPECT_EQ(f.files.load_preferences(), AppPreferences{}) << c.text;
    EXPECT_TRUE(f.files.load_recents().empty()) << c.text;
    EXPECT_TRUE(f.files.load_favorites().empty()) << c.text;
    EXPECT_EQ(f.file(c.name), c.text) << "a failed load must leave the file alone";
  }
}

// A file that does not read loads as the empty value; the save that then
// replaces it keeps the old bytes beside it, so the user's data is never
// lost without a trace. A readable file is simply replaced.
TEST(UserFilesTest, ASaveOverAnUnreadableFileKeepsItsBytes) {
  struct Case {
    const char* name;
    std::string text;
    std::function<Status(const UserFiles&)> save;
  };
  const Case cases[] = {
      {"preferences.json", "\xEF\xBB\xBF{\"theme\":\"dark\",\"bonding_mode\":\"Speed\"}",
       [](const UserFiles& files) {
         AppPreferences p = files.load_preferences();
         p.bonding_mode = "Quality";
         return files.save_preferences(p);
       }},
      {"recents.json", R"([{"server_id":"x","city":"Oslo","country_code":"NO","connected_at":"t"}])",
       [](const UserFiles& files) { return files.save_recents(files.load_recents()); }},
      {"favorites.json", std::string(R"([")") + kId + R"(",])",
       [](const UserFiles& files) { return files.save_favorites(files.load_favorites()); }},
      // Of a damaged list the readable entries are saved back.
      {"favorites.json", std::string(R"([")") + kId + R"(",42])",
       [](const UserFiles& files) { return files.save_favorites(files.load_favorites()); }},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.put(c.name, c.text);
    ASSERT_TRUE(c.save(f.files)) << c.name;
    const std::string kept = std::string(c.name) + ".unreadable";
    EXPECT_EQ(f.file(kept.c_str()), c.text) << c.name;
    EXPECT_NE(f.file(c.name), c.text) << c.name;
    // The next save replaces a readable file and leaves the kept copy alone.
    ASSERT_TRUE(c.save(f.files)) << c.name;
    EXPECT_EQ(f.file(kept.c_str()), c.text) << c.name;
  }
  Fixture f;
  ASSERT_TRUE(f.files.save_preferences({}));
  ASSERT_TRUE(f.files.save_preferences({}));
  f.put("favorites.json", "");  // nothing to keep
  ASSERT_TRUE(f.files.save_favorites({}));
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(f.dir())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"favorites.json", "preferences.json"}));
}

TEST(UserFilesTest, PartialPreferencesAndUpperCaseFavoritesRoundTrip) {
  Fixture f;
  f.put("preferences.json", R"({"theme":"dark","unknown":[1,2]})");
  AppPreferences p = f.files.load_preferences();
  EXPECT_EQ(p.theme, "dark");
  EXPECT_TRUE(p.notifications_enabled);
  ASSERT_TRUE(f.files.save_preferences(p));
  EXPECT_EQ(f.file("preferences.json").find("unknown"), std::string::npos);

  f.put("favorites.json", R"(["0B9A5E0C-3F1D-4C2A-9E7B-1D2C3B4A5F60"])");
  auto favs = f.files.load_favorites();
  ASSERT_EQ(favs.size(), 1u);
  ASSERT_TRUE(f.files.save_favorites(favs));
  EXPECT_EQ(f.file("favorites.json"), std::string("[\n  \"") + kId + "\"\n]");
}

TEST(UserFilesTest, SaveErrorTexts) {
  {
    Fixture f;
    f.folders->lookup_fails = true;
    EXPECT_EQ(f.files.save_preferences({}).error(), AppError::other("Cannot find app data directory"));
    EXPECT_EQ(f.files.load_preferences(), AppPreferences{});
  }
  {
    Fixture f;
    std::ofstream(f.tmp.path / "Roaming") << "a file where the folder should be";
    auto s = f.files.save_favorites({});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), AppError::Kind::Other);
    EXPECT_TRUE(s.error().text().starts_with("Cannot create data directory: ")) << s.error().text();
  }
  {
    Fixture f;
    fs::create_directories(f.dir() / "preferences.json");  // a folder in the file's place
    auto s = f.files.save_preferences({});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "Cannot write preferences.json: Is a directory");
    // The failed save leaves no temporary file behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(f.dir())) ++entries;
    EXPECT_EQ(entries, 1u);
  }
  {
    Fixture f;
    AppPreferences p;
    p.theme = "\xFF";  // not UTF-8: the writer refuses it
    auto s = f.files.save_preferences(p);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().text().starts_with("Cannot serialize preferences.json: ")) << s.error().text();
  }
}

// The free functions use the platform's folders: on Linux
// $XDG_CONFIG_HOME/quorvel.
TEST(UserFilesTest, PlatformFunctionsUseTheRoamingFolder) {
  TempDir tmp;
  struct Env {
    std::string name;
    std::optional<std::string> old;
    Env(std::string n, const char* value) : name(std::move(n)) {
      if (const char* v = std::getenv(name.c_str())) old = v;
      if (value) {
        ::setenv(name.c_str(), value, 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    ~Env() {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  };
  // Not an elevated relaunch here, whatever started the test.
  Env pkexec("PKEXEC_UID", nullptr), sudo("SUDO_UID", nullptr);
  Env xdg("XDG_CONFIG_HOME", (tmp.path / "cfg").c_str());
  auto dir = app_data_dir();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, tmp.path / "cfg" / "quorvel");
  AppPreferences p;
  p.theme = "dark";
  ASSERT_TRUE(save_preferences_file(p));
  EXPECT_EQ(load_preferences_file(), p);
  EXPECT_TRUE(fs::exists(tmp.path / "cfg" / "quorvel" / "preferences.json"));
}

// Run as root for another user (an elevation relaunch), the folder and the
// files are that user's, not root's.
TEST(UserFilesTest, FilesSavedWhileElevatedBelongToTheInvokingUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  TempDir tmp;
  constexpr uid_t kUser = 4243;
  platform::LinuxKnownFoldersDeps deps;
  deps.getenv = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "SUDO_UID") return "4243";
    return std::nullopt;
  };
  deps.euid = 0;
  deps.home_of = [&](uid_t uid) -> std::optional<std::pair<std::string, gid_t>> {
    if (uid != kUser) return std::nullopt;
    return std::make_pair(tmp.path.string(), static_cast<gid_t>(kUser));
  };
  ASSERT_EQ(::chown(tmp.path.c_str(), kUser, kUser), 0);  // the user's home is theirs
  UserFiles files(std::make_shared<platform::LinuxKnownFolders>(deps));
  ASSERT_TRUE(files.save_favorites({}));
  const fs::path dir = tmp.path / ".config" / "quorvel";
  for (const fs::path& p : {tmp.path / ".config", dir, dir / "favorites.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, kUser) << p;
  }
}

// Run as root for another user, the files are read and written with that
// user's rights: a link the user (or anything running as the user) put in
// the folder's place cannot make the elevated process write where the user
// may not.
TEST(UserFilesTest, WhileElevatedALinkCannotLeadTheFilesOutOfTheUsersReach) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  TempDir tmp;
  constexpr uid_t kUser = 4244;
  platform::LinuxKnownFoldersDeps deps;
  deps.getenv = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "PKEXEC_UID") return "4244";
    return std::nullopt;
  };
  deps.euid = 0;
  const fs::path home = tmp.path / "home";
  deps.home_of = [&](uid_t uid) -> std::optional<std::pair<std::string, gid_t>> {
    if (uid != kUser) return std::nullopt;
    return std::make_pair(home.string(), static_cast<gid_t>(kUser));
  };
  ASSERT_EQ(::chmod(tmp.path.c_str(), 0755), 0);
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
  const fs::path root_only = tmp.path / "root-only";
  fs::create_directories(root_only);
  ASSERT_EQ(::chmod(root_only.c_str(), 0700), 0);
  fs::create_directory_symlink(root_only, home / ".config");

  UserFiles files(std::make_shared<platform::LinuxKnownFolders>(deps));
  AppPreferences p;
  p.theme = "dark";
  auto saved = files.save_preferences(p);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "Cannot create data directory: Permission denied");
  EXPECT_EQ(files.load_preferences(), AppPreferences{});
  EXPECT_FALSE(fs::exists(root_only / "quorvel"));

  // A folder the user may write is used as before, and the file is theirs.
  fs::remove(home / ".config");
  ASSERT_TRUE(files.save_preferences(p));
  EXPECT_EQ(files.load_preferences(), p);
  struct stat st {};
  ASSERT_EQ(::stat((home / ".config" / "quorvel" / "preferences.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  // The thread is root again afterwards.
  EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), 0);
}

AppPreferences variant(int i) {
  AppPreferences p;
  p.theme = "theme-" + std::to_string(i);
  p.custom_dns = std::string(20000 + i * 1000, static_cast<char>('a' + i));  // a write of several pages
  return p;
}

// True while a save is visibly under way in `dir`: a file beside the target
// (a temporary one), or a target that does not read as a whole document (a
// writer that writes in place).
bool save_in_progress(const fs::path& dir) {
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename() != "preferences.json") return true;
  }
  auto text = read_whole_file(dir / "preferences.json");
  return !text || !parse_preferences(*text);
}

bool leftovers(const fs::path& dir) {
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename() != "preferences.json") return true;
  }
  return false;
}

// A save killed at any point leaves the old or the new file, never a torn
// one that would load as defaults. Each round kills the writer once a save
// is seen under way, and counts only the rounds whose writer provably died
// inside a save (it left its unfinished work behind).
TEST(UserFilesTest, ASaveKilledMidwayLeavesAWholeFile) {
  Fixture f;
  int interrupted = 0;
  for (int round = 0; round < 200 && interrupted < 5; ++round) {
    // Also clears what the previous round's writer left.
    ASSERT_TRUE(f.files.save_preferences(variant(0)));
    ASSERT_FALSE(leftovers(f.dir()));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 1;; i = i % 2 + 1) (void)f.files.save_preferences(variant(i));
    }
    // Waits for readiness, not for a time: a loaded machine may take long to
    // run the child at all. The bound only ends a wedged round.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!save_in_progress(f.dir()) && std::chrono::steady_clock::now() < give_up) {
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    auto text = read_whole_file(f.dir() / "preferences.json");
    ASSERT_TRUE(text);
    ASSERT_TRUE(parse_preferences(*text)) << "round " << round << ": torn file";
    AppPreferences p = f.files.load_preferences();
    EXPECT_TRUE(p == variant(0) || p == variant(1) || p == variant(2)) << "round " << round;
    if (leftovers(f.dir())) ++interrupted;
  }
  EXPECT_EQ(interrupted, 5) << "too few writers were killed inside a save";
  // The next save clears what the killed writers left behind.
  ASSERT_TRUE(f.files.save_preferences(variant(0)));
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(f.dir())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"preferences.json"});
}

TEST(UserFilesTest, ConcurrentSavesAndLoadsNeverSeeDefaults) {
  Fixture f;
  ASSERT_TRUE(f.files.save_preferences(variant(0)));
  std::atomic<int> bad{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 60; ++i) {
        if (!f.files.save_preferences(variant((i + w) % 3))) ++bad;
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000 && !stop; ++i) {
        if (f.files.load_preferences() == AppPreferences{}) ++bad;
      }
    });
  }
  for (std::size_t i = 0; i < 2; ++i) threads[i].join();
  stop = true;
  for (std::size_t i = 2; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace quorvel::app
