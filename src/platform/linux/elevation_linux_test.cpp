/*
 * Checks the Linux elevation helpers, on fixed inputs and in real processes: reading CAP_NET_ADMIN
 * from a /proc status text, building the pkexec vector, filtering environment variables, writing
 * and taking the session file, finding the session argument, reading pkexec's status, the refusal
 * text and spawning. The ScratchDir fixture creates a fresh folder with mkdtemp before each of its
 * tests and removes it afterwards. Its script helper writes small executable sh scripts into that
 * folder, so the spawn tests start real processes and never depend on a system pkexec.
 */
#include "platform/linux/elevation_linux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/elevation.h"

namespace quorvel::platform::linux_elevation {
namespace {

namespace fs = std::filesystem;

// CAP_NET_ADMIN is capability 12, so its bit is 0x1000 in the hexadecimal mask. Only the CapEff
// line counts, which makes the permitted-only case false. A mask that does not parse, or a missing
// CapEff line, gives false rather than an error.
TEST(LinuxElevationTest, NetAdminIsReadFromTheEffectiveSet) {
  struct Case {
    std::string status;
    bool net_admin;
  };
  const std::vector<Case> cases = {
      {"Name:\tx\nCapInh:\t0000000000000000\nCapPrm:\t0000000000001000\nCapEff:\t0000000000001000\n", true},
      {"CapEff:\t000001ffffffffff\n", true},
      // Permitted but not effective: not usable.
      {"CapPrm:\t0000000000001000\nCapEff:\t0000000000000000\n", false},
      {"CapEff:\t0000000000000800\n", false},  // CAP_NET_BIND_SERVICE only
      {"CapEff:\tzz\n", false},
      {"Name:\tx\n", false},
  };
  // The status text is streamed on failure so the failing case is named in the output.
  for (const auto& c : cases) EXPECT_EQ(status_has_net_admin(c.status), c.net_admin) << c.status;
}

TEST(LinuxElevationTest, PkexecVectorNamesTheProgramAndKeepsArgumentsIntact) {
  // One argument holds a space and '?', another is a flag, the last is empty; each must come out
  // as its own unchanged element after the two private arguments.
  auto argv = pkexec_argv("pkexec", "/opt/quorvel/quorvel", "quorvel_client", "/run/user/1000/quorvel-relaunch-ab12",
                          {"quorvel://auth/callback?code=a b", "--x=y", ""});
  ASSERT_TRUE(argv) << argv.error().display();
  EXPECT_EQ(*argv, (std::vector<std::string>{"pkexec", "/opt/quorvel/quorvel", "--quorvel-program=quorvel_client",
                                             "--quorvel-relaunch-session=/run/user/1000/quorvel-relaunch-ab12",
                                             "quorvel://auth/callback?code=a b", "--x=y", ""}));
  // A relative broker path is refused, and so is a program name with a folder part such as
  // "../bin/sh".
  EXPECT_FALSE(pkexec_argv("pkexec", "relative/quorvel", "quorvel_client", "/tmp/f", {}));
  EXPECT_FALSE(pkexec_argv("pkexec", "/opt/quorvel/quorvel", "../bin/sh", "/tmp/f", {}));
}

TEST(LinuxElevationTest, KeptVariablesAreTheSessionsAndNeverTheLoadersOrPath) {
  // Kept names come out in the environment's order, and both lower- and upper-case proxy names are
  // kept. PATH, LD_PRELOAD, LD_LIBRARY_PATH, GCONV_PATH and SHELL are dropped, and "broken" has no
  // '=' and yields nothing.
  std::vector<std::string> entries = {
      "DISPLAY=:5", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "https_proxy=http://proxy:3128",
      "NO_PROXY=localhost", "LANG=de_DE.UTF-8", "LC_TIME=C", "TMPDIR=/home/u/tmp", "QUORVEL_LOG=debug",
      "HOME=/home/u", "PATH=/home/u/bin:/usr/bin", "LD_PRELOAD=/home/u/evil.so", "LD_LIBRARY_PATH=/x",
      "GCONV_PATH=/x", "SHELL=/bin/zsh", "XAUTHORITY=/home/u/.Xauthority", "broken"};
  // kept_variables takes an environ-style block: char pointers into `entries`, ending in a null
  // pointer, so `entries` must outlive the call.
  std::vector<char*> env;
  for (auto& e : entries) env.push_back(e.data());
  env.push_back(nullptr);
  auto kept = kept_variables(env.data());
  std::vector<std::string> names;
  for (auto& [name, value] : kept) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "https_proxy", "NO_PROXY",
                                             "LANG", "LC_TIME", "TMPDIR", "QUORVEL_LOG", "HOME", "XAUTHORITY"}));
  // https_proxy is the third kept entry (index 2); its value keeps the text after the name and '='
  // whole, colon and port included.
  EXPECT_EQ(kept[2].second, "http://proxy:3128");
}

TEST(LinuxElevationTest, RefusalIsReadFromPkexecStatus) {
  EXPECT_TRUE(pkexec_refused(126));
  EXPECT_TRUE(pkexec_refused(127));
  EXPECT_FALSE(pkexec_refused(0));
  // 101 is neither 126 nor 127, so it must be passed on as the program's own status, not read as a
  // refusal.
  EXPECT_FALSE(pkexec_refused(101));  // the elevated program's own start-up failure
}

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place and creates the folder with mode 0700, which is why
    // the template is a writable array.
    char tmpl[] = "/tmp/quorvel-elevation-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // remove_all also clears the records and any session files a test left behind.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path script(const std::string& name, const std::string& body) {
    auto path = dir_ / name;
    // The temporary ofstream closes at the end of the statement, so chmod and a later exec see the
    // whole script.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }
  fs::path dir_;
};

// A stand-in pkexec that runs its arguments, as the real one does after the
// user agreed; the "program" records the arguments it received.
TEST_F(ScratchDir, ArgumentsReachTheElevatedCopyUnchanged) {
  // This pkexec script execs its remaining arguments as given, so the path in the broker's
  // position becomes the running program.
  auto pkexec = script("pkexec", "exec \"$@\"\n");
  auto record = dir_ / "args.txt";
  // Each received argument is printed and then followed by a "--" line, so an empty or multi-word
  // argument shows as its own block.
  auto program = script("program", "for a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done > " + record.string() + "\n");
  // Shell quoting and command substitution must arrive as literal text; the record would differ if
  // any of it were interpreted.
  const std::vector<std::string> args = {"quorvel://auth/callback?code=x y", "'; touch /tmp/pwned #", "$(id)"};
  // The program script sits where the broker would, so it records exactly what the broker would
  // receive after its own path.
  auto argv = pkexec_argv(pkexec.string(), program, "quorvel_client", dir_ / "session", args);
  ASSERT_TRUE(argv);
  auto status = spawn_and_wait(*argv);
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(*status, 0);
  std::ifstream in(record);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "--quorvel-program=quorvel_client\n--\n--quorvel-relaunch-session=" + (dir_ / "session").string() +
                           "\n--\nquorvel://auth/callback?code=x y\n--\n'; touch /tmp/pwned #\n--\n$(id)\n--\n");
}

TEST_F(ScratchDir, SessionFileCarriesValuesExactlyAndIsTakenOnce) {
  // A space, a newline, an '=' inside a value and an empty value exercise the NUL-separated
  // format: only NUL ends an entry, and the name still comes back as QUORVEL_TEST.
  const Variables variables = {{"DISPLAY", ":7"},
                               {"https_proxy", "http://user:p w@proxy:3128"},
                               {"QUORVEL_TEST", "line one\nline=two"},
                               {"LANG", ""}};
  auto file = write_session_file(dir_, variables);
  ASSERT_TRUE(file) << file.error().display();
  struct stat st {};
  ASSERT_EQ(::stat(file->c_str(), &st), 0);
  // Only the permission bits are compared; 0600 means only the owner can read or write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto taken = take_session_file(*file);
  ASSERT_TRUE(taken) << taken.error().display();
  // All four names are kept variables, so none is dropped on reading and their order survives.
  EXPECT_EQ(*taken, variables);
  EXPECT_FALSE(fs::exists(*file));
  // Taking removes the file, so a second take fails instead of yielding the variables again.
  EXPECT_FALSE(take_session_file(*file));
}

TEST_F(ScratchDir, SessionFileRefusesWhatOthersCouldHavePlanted) {
  // Readable by others, a link, a folder; and names that are not kept.
  auto open_file = dir_ / "open";
  std::ofstream(open_file) << "DISPLAY=:1";
  ::chmod(open_file.c_str(), 0644);
  EXPECT_FALSE(take_session_file(open_file));
  auto target = write_session_file(dir_, {{"DISPLAY", ":1"}});
  ASSERT_TRUE(target);
  // A symbolic link to a valid session file is refused; only the regular file itself is read.
  fs::create_symlink(*target, dir_ / "link");
  EXPECT_FALSE(take_session_file(dir_ / "link"));
  EXPECT_FALSE(take_session_file(dir_));
  // The file comes from write_session_file so its owner and mode pass, and is then overwritten
  // with these entries; PATH and LD_PRELOAD are dropped on reading, leaving only DISPLAY.
  const std::string planted = std::string("PATH=/evil") + '\0' + "LD_PRELOAD=/evil.so" + '\0' + "DISPLAY=:2" + '\0';
  auto file = write_session_file(dir_, {});
  ASSERT_TRUE(file);
  // std::ios::binary writes the embedded NUL bytes as they are; truncating the file keeps its 0600
  // mode.
  std::ofstream(*file, std::ios::binary) << planted;
  auto taken = take_session_file(*file);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, (Variables{{"DISPLAY", ":2"}}));
}

TEST(LinuxElevationTest, SessionArgumentIsTakenOnlyInFront) {
  std::vector<std::string> args = {"--quorvel-relaunch-session=/run/user/1/f", "quorvel://x"};
  // The prefix is stripped to give the path, and the argument is erased so later handling sees
  // only the real arguments.
  EXPECT_EQ(take_session_argument(args), std::optional<fs::path>("/run/user/1/f"));
  EXPECT_EQ(args, (std::vector<std::string>{"quorvel://x"}));
  std::vector<std::string> later = {"quorvel://x", "--quorvel-relaunch-session=/f"};
  // A session argument after another argument is not taken and the vector stays whole; only the
  // front position that pkexec_argv uses counts.
  EXPECT_EQ(take_session_argument(later), std::nullopt);
  EXPECT_EQ(later.size(), 2u);
}

TEST(LinuxElevationTest, RefusalMessageSaysHowToGrantTheRight) {
  auto text = refusal_message("/usr/local/bin/quorvel_client");
  // The message must stay on one line. It names the install script with the executable's folder,
  // and the setcap command with the broker's path beside the executable.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find("network-administration right"), std::string::npos);
  EXPECT_NE(text.find("sudo scripts/install-caps /usr/local/bin"), std::string::npos);
  EXPECT_NE(text.find("setcap cap_net_admin+ep on /usr/local/bin/quorvel"), std::string::npos);
}

TEST_F(ScratchDir, SpawnReportsExitStatusAndStartFailure) {
  // exit 126 shows that spawn_and_wait reports the status unchanged and leaves judging it to
  // pkexec_refused.
  auto refuse = script("refuse", "exit 126\n");
  auto status = spawn_and_wait({refuse.string()});
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 126);
  // An executable that does not exist is an error, not an exit status.
  EXPECT_FALSE(spawn_and_wait({(dir_ / "missing").string()}));
}

TEST(LinuxElevationTest, ReportsOwnExecutableAndArguments) {
  auto elevation = make_elevation();
  auto exe = elevation->current_executable();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "quorvel_platform_tests");
  // is_elevated is checked only under root; otherwise it depends on the capabilities the test
  // runner happens to have.
  if (::geteuid() == 0) {
    EXPECT_TRUE(elevation->is_elevated());
  }
}

}  // namespace
}  // namespace quorvel::platform::linux_elevation
