/*
 * Tests the Linux privilege helpers: picking the invoking user from a fake environment and user
 * table, reading capability lines from status text, deciding whether CAP_NET_RAW is kept, and
 * matching network tool names. One test runs only as root: it forks a child that really calls
 * become_user, and the child sends its own /proc status and that of two programs it starts back
 * through a pipe. The parent then checks the Uid, Gid, Groups and Cap lines in the report. A last
 * test checks that the bind probe restores the effective and permitted sets.
 */
#include "platform/linux/privilege_drop_linux.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace quorvel::platform::linux_privilege {
namespace {

TEST(PrivilegeDropTest, InvokingUserIsReadFromPkexecThenSudo) {
  // A fake user table: lookup returns a copy of the record, or nothing for an unknown uid such as
  // 4242 in the cases below.
  std::map<uid_t, UserRecord> users = {{1000, {1000, 1000, "alice", "/home/alice", "/bin/bash", {1000, 27}}},
                                       {1001, {1001, 1001, "bob", "/home/bob", "/bin/sh", {1001}}}};
  auto lookup = [&](uid_t uid) -> std::optional<UserRecord> {
    auto it = users.find(uid);
    return it == users.end() ? std::nullopt : std::optional<UserRecord>(it->second);
  };
  struct Case {
    std::map<std::string, std::string> env;
    uid_t euid;
    std::optional<uid_t> expected;
  };
  // Each case gives the environment, the effective uid and the uid expected back. PKEXEC_UID is
  // expected to win when both are set, an empty PKEXEC_UID to fall through to SUDO_UID, and a
  // value with a trailing letter, such as 1000x, to give nothing.
  const std::vector<Case> cases = {
      {{{"PKEXEC_UID", "1000"}}, 0, 1000},
      {{{"SUDO_UID", "1001"}}, 0, 1001},
      {{{"PKEXEC_UID", "1000"}, {"SUDO_UID", "1001"}}, 0, 1000},
      {{{"PKEXEC_UID", "1000"}}, 1000, std::nullopt},    // not root: nothing to give up
      {{{"PKEXEC_UID", "0"}}, 0, std::nullopt},          // root for itself
      {{{"PKEXEC_UID", "1000x"}}, 0, std::nullopt},
      {{{"PKEXEC_UID", ""}, {"SUDO_UID", "1001"}}, 0, 1001},
      {{{"PKEXEC_UID", "4242"}}, 0, std::nullopt},       // no such user
      {{}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // The getenv fake reads only this case's map, so the real environment of the test process
    // plays no part.
    auto getenv = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    auto user = invoking_user(getenv, c.euid, lookup);
    // The message shows the first environment value so failing cases can be told apart; an empty
    // map shows nothing.
    ASSERT_EQ(user.has_value(), c.expected.has_value()) << (c.env.empty() ? "" : c.env.begin()->second);
    if (user) {
      EXPECT_EQ(user->uid, *c.expected);
    }
  }
}

TEST(PrivilegeDropTest, CapabilitySetsAreReadFromStatus) {
  // The values are hex: 0x1000 is bit 12 (kCapNetAdmin), and 0x3000 adds bit 13 (kCapNetRaw). The
  // CapBnd line is present but must not land in any field.
  auto sets = parse_status_capabilities(
      "Name:\tq\nCapInh:\t0000000000001000\nCapPrm:\t0000000000003000\nCapEff:\t0000000000001000\n"
      "CapBnd:\t000001ffffffffff\nCapAmb:\t0000000000001000\n");
  EXPECT_EQ(sets.inheritable, 0x1000u);
  EXPECT_EQ(sets.permitted, 0x3000u);
  EXPECT_EQ(sets.effective, 0x1000u);
  EXPECT_EQ(sets.ambient, 0x1000u);
  // Text that is not hex gives 0 for that set, not an error.
  EXPECT_EQ(parse_status_capabilities("CapEff:\tzz\n").effective, 0u);
}

TEST(PrivilegeDropTest, NetRawIsKeptOnlyWhenBindingToAnInterfaceNeedsIt) {
  // The probe is passed in, so both kernel behaviours are checked without opening sockets. A probe
  // that returns true gives CAP_NET_ADMIN alone.
  EXPECT_EQ(needed_capabilities([] { return true; }), bit(kCapNetAdmin));
  EXPECT_EQ(needed_capabilities([] { return false; }), bit(kCapNetAdmin) | bit(kCapNetRaw));
}

TEST(PrivilegeDropTest, OnlyTheNetworkToolsGetTheCapabilities) {
  for (const char* program : {"ip", "/usr/sbin/ip", "nft", "/usr/sbin/nft", "resolvectl"}) {
    EXPECT_TRUE(gets_network_capabilities(program)) << program;
  }
  // Names are matched whole: ipx is not ip, and ip as a folder in a path does not count. The empty
  // name and the root path are refused too.
  for (const char* program : {"xdg-open", "sh", "setpriv", "ipx", "/usr/bin/ip/evil", "", "/"}) {
    EXPECT_FALSE(gets_network_capabilities(program)) << program;
  }
}

// The "Uid", "Groups" and "Cap*" lines of a status text.
std::string id_lines(const std::string& status) {
  // Keeps only the lines that start with one of the keys; rfind(key, 0) == 0 is a prefix test.
  std::istringstream in(status);
  std::string out, line;
  while (std::getline(in, line)) {
    for (const char* key : {"Uid:", "Gid:", "Groups:", "CapEff:", "CapPrm:", "CapInh:", "CapAmb:"}) {
      if (line.rfind(key, 0) == 0) out += line + "\n";
    }
  }
  return out;
}

std::string own_status() {
  std::ifstream in("/proc/self/status");
  std::stringstream text;
  text << in.rdbuf();
  return id_lines(text.str());
}

// What a program started now sees of itself.
std::string child_status() {
  // popen starts a shell that runs cat, so the status read is that of a program started from this
  // thread, with the capabilities it has at this moment. When popen fails the part is empty, and
  // the checks on it fail.
  FILE* pipe = ::popen("cat /proc/self/status", "r");
  if (!pipe) return "";
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  return id_lines(out);
}

// The real change, in a forked child so this test process stays root.
TEST(PrivilegeDropTest, RootBecomesTheUserWithOnlyTheNetworkCapabilities) {
  // Only root can call become_user, and the test needs a real target user; both skips happen
  // before anything is changed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto nobody = lookup_user(65534);
  if (!nobody) GTEST_SKIP() << "no user 65534";
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // The change cannot be undone, so it runs in a forked child. The child writes a text report into
  // the pipe and leaves with _exit, which skips the test framework's exit handling.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    std::string report;
    // Only CAP_NET_ADMIN is kept, so afterwards CapEff, CapPrm and CapInh should each read
    // 0000000000001000.
    if (auto became = become_user(*nobody, bit(kCapNetAdmin)); !became) {
      report = "ERROR " + became.error().display();
    } else {
      report = "SELF\n" + own_status() + "PLAIN CHILD\n" + child_status();
      {
        // Inside this scope a program started is treated as ip, so the cat started next should
        // hold CAP_NET_ADMIN as ambient, and so as effective and permitted too.
        AmbientForChild raised("ip");
        report += "NETWORK CHILD\n" + child_status();
      }
      // Read after the scope ends, to show that the destructor dropped the ambient set again.
      report += "AFTER\n" + own_status();
    }
    (void)!::write(pipefd[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string report;
  char buffer[512];
  // Reads until end of file, which comes only once every write end is closed. That is why the
  // parent closed its own write end first: otherwise read would never return 0.
  for (ssize_t n; (n = ::read(pipefd[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An ERROR prefix means become_user failed in the child, and the report then holds its message.
  ASSERT_EQ(report.rfind("ERROR", 0), std::string::npos) << report;
  // Cuts the report from the marker line `from` up to the marker `to`, or to the end when `to` is
  // empty. A missing start marker gives an empty string.
  auto part = [&](const std::string& from, const std::string& to) {
    auto start = report.find(from + "\n");
    auto end = to.empty() ? std::string::npos : report.find(to + "\n");
    return start == std::string::npos ? std::string() : report.substr(start, end - start);
  };
  const std::string self = part("SELF", "PLAIN CHILD"), plain = part("PLAIN CHILD", "NETWORK CHILD");
  const std::string network = part("NETWORK CHILD", "AFTER"), after = part("AFTER", "");
  // The real, effective, saved and filesystem uids must all be 65534, in the process and in both
  // children.
  const std::string ids = "Uid:\t65534\t65534\t65534\t65534\n";
  const std::string gids = "Gid:\t" + std::to_string(nobody->gid);
  for (const auto* text : {&self, &plain, &network}) {
    EXPECT_NE(text->find(ids), std::string::npos) << *text;
    EXPECT_NE(text->find(gids), std::string::npos) << *text;
    // No supplementary group list may begin with group 0.
    EXPECT_EQ(text->find("Groups:\t0"), std::string::npos) << *text;
  }
  // The process: CAP_NET_ADMIN alone, nothing ambient.
  for (const char* set : {"CapEff", "CapPrm", "CapInh"}) {
    EXPECT_NE(self.find(std::string(set) + ":\t0000000000001000"), std::string::npos) << set << "\n" << self;
  }
  EXPECT_NE(self.find("CapAmb:\t0000000000000000"), std::string::npos) << self;
  // A program started plainly has nothing; one started as a network tool
  // has CAP_NET_ADMIN alone; and the raise ends with the scope.
  EXPECT_NE(plain.find("CapEff:\t0000000000000000"), std::string::npos) << plain;
  for (const char* set : {"CapEff", "CapPrm", "CapAmb"}) {
    EXPECT_NE(network.find(std::string(set) + ":\t0000000000001000"), std::string::npos) << set << "\n" << network;
  }
  EXPECT_NE(after.find("CapAmb:\t0000000000000000"), std::string::npos) << after;
}

TEST(PrivilegeDropTest, BindingToAnInterfaceProbeLeavesTheSetsAsTheyWere) {
  // Runs with whatever capabilities the test process has, as root or not.
  auto before = current_capabilities();
  ASSERT_TRUE(before);
  (void)bind_to_device_works_without_net_raw();
  auto after = current_capabilities();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->effective, before->effective);
  EXPECT_EQ(after->permitted, before->permitted);
}

}  // namespace
}  // namespace quorvel::platform::linux_privilege
