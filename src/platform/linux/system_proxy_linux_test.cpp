/*
 * Drives GnomeSystemProxySettings and its free helpers against a FakeCommandRunner that records
 * each command line and answers with canned outputs. The tests rely on a call with no canned reply
 * succeeding, so only the replies set up here produce errors or listings. The helper tests check
 * the pure text conversions: bypass list to ignore-hosts, GVariant quoting and parsing, and the
 * setpriv command line. The class tests check the order of writes, stopping at the first refused
 * write, the error texts built from gsettings' stderr, and how snapshots and restores use the
 * default listing.
 */
#include "platform/linux/system_proxy_linux.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/fake_command_runner.h"

namespace quorvel::platform {
namespace {

using Argv = std::vector<std::string>;

// Expected command line for a write through the bare {"gsettings"} prefix; values are passed
// already in GVariant text.
Argv set(const std::string& schema, const std::string& key, const std::string& value) {
  return {"gsettings", "set", schema, key, value};
}

TEST(GnomeIgnoreHosts, TranslatesTheBypassList) {
  auto hosts = gnome_ignore_hosts(kProxyBypassList);
  ASSERT_EQ(hosts.size(), 20u);
  EXPECT_EQ(hosts[0], "localhost");
  // "127.*" has a one-part numeric prefix, so three ".0" are appended and the mask is 1*8 = 8.
  EXPECT_EQ(hosts[1], "127.0.0.0/8");
  EXPECT_EQ(hosts[2], "10.0.0.0/8");
  // "172.16.*" has two parts: two ".0" added and a /16 mask.
  EXPECT_EQ(hosts[3], "172.16.0.0/16");
  EXPECT_EQ(hosts[18], "172.31.0.0/16");
  EXPECT_EQ(hosts[19], "192.168.0.0/16");
  // "1.2.3.*" gives 3 parts and /24. "*.corp" does not end in ".*", so it stays as written. Blanks
  // are trimmed, and the empty entry between ";;" and "<local>" are both dropped.
  EXPECT_EQ(gnome_ignore_hosts("1.2.3.*; *.corp ;<local>;;example.org"),
            (std::vector<std::string>{"1.2.3.0/24", "*.corp", "example.org"}));
}

TEST(GVariantText, QuotesAndParsesStringsAndArrays) {
  // Both backslash and single quote get a backslash in front, so the parse on the next line gives
  // back the same text.
  EXPECT_EQ(gvariant_string("it's a\\b"), R"('it\'s a\\b')");
  EXPECT_EQ(parse_gvariant_string(R"('it\'s a\\b')"), "it's a\\b");
  // Double quotes are accepted and the trailing newline is trimmed before the end-of-text check.
  EXPECT_EQ(parse_gvariant_string("\"manual\"\n"), "manual");
  EXPECT_FALSE(parse_gvariant_string("'open"));
  // An unquoted port value is not a string, so read() keeps port text exactly as listed.
  EXPECT_FALSE(parse_gvariant_string("8080"));
  // The empty array carries the "@as" type prefix; parse_gvariant_string_array strips it again.
  EXPECT_EQ(gvariant_string_array({}), "@as []");
  EXPECT_EQ(gvariant_string_array({"a", "b'c"}), R"(['a', 'b\'c'])");
  EXPECT_EQ(parse_gvariant_string_array("['localhost', '127.0.0.0/8', '::1']\n"),
            (std::vector<std::string>{"localhost", "127.0.0.0/8", "::1"}));
  EXPECT_EQ(parse_gvariant_string_array("@as []"), std::vector<std::string>{});
  // Two items without a comma between them fail at the check after the first item.
  EXPECT_FALSE(parse_gvariant_string_array("['a' 'b']"));
  EXPECT_FALSE(parse_gvariant_string_array("'a'"));
}

TEST(GsettingsCommand, RunsAsTheInvokingUserOnTheirBus) {
  std::map<std::string, std::string> env;
  // Stands in for the process environment; names missing from `env` read as unset.
  auto getenv = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(gsettings_command(std::nullopt, getenv), Argv{"gsettings"});
  LinuxKnownFolders::InvokingUser user{1000, 1001, "/home/ada"};
  // With nothing in the environment, both the bus and the runtime folder are built from uid 1000
  // under /run/user/1000.
  EXPECT_EQ(gsettings_command(user, getenv),
            (Argv{"setpriv", "--reuid=1000", "--regid=1001", "--init-groups", "--", "env", "HOME=/home/ada",
                  "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "XDG_RUNTIME_DIR=/run/user/1000",
                  "gsettings"}));
  env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/bus-x"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}};
  auto argv = gsettings_command(user, getenv);
  // Index 7 is the bus slot after setpriv, the four options, "--", "env" and HOME; a non-empty
  // handed-over bus address is used unchanged.
  EXPECT_EQ(argv[7], "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/bus-x");
}

TEST(GnomeSystemProxy, EnableWritesServerAndOverridesThenTheMode) {
  auto runner = std::make_shared<FakeCommandRunner>();
  GnomeSystemProxySettings proxy(runner, {"gsettings"});
  ASSERT_TRUE(proxy.enable("127.0.0.1:9898", "localhost;127.*;<local>"));
  // enable walks kSettings from index 1 and wraps i % 6 back to 0, so mode comes last. "<local>"
  // is dropped from ignore-hosts, and the port is written unquoted.
  EXPECT_EQ(runner->calls(),
            (std::vector<Argv>{set("org.gnome.system.proxy.http", "host", "'127.0.0.1'"),
                               set("org.gnome.system.proxy.http", "port", "9898"),
                               set("org.gnome.system.proxy.https", "host", "'127.0.0.1'"),
                               set("org.gnome.system.proxy.https", "port", "9898"),
                               set("org.gnome.system.proxy", "ignore-hosts", "['localhost', '127.0.0.0/8']"),
                               set("org.gnome.system.proxy", "mode", "'manual'")}));
  runner->clear_calls();
  ASSERT_TRUE(proxy.disable());
  // Switching off touches only mode; host, port and ignore-hosts keep our values.
  EXPECT_EQ(runner->calls(), (std::vector<Argv>{set("org.gnome.system.proxy", "mode", "'none'")}));
}

TEST(GnomeSystemProxy, ARefusedWriteIsAnErrorAndStopsThere) {
  auto runner = std::make_shared<FakeCommandRunner>();
  // The reply is keyed without the value, so it answers the ignore-hosts write whatever list it
  // carries.
  runner->reply({"gsettings", "set", "org.gnome.system.proxy", "ignore-hosts"},
                {1, "", "No such schema \xe2\x80\x9corg.gnome.system.proxy\xe2\x80\x9d\n"});
  GnomeSystemProxySettings proxy(runner, {"gsettings"});
  auto s = proxy.enable("127.0.0.1:9898", "localhost");
  ASSERT_FALSE(s);
  // The "override" prefix is picked because the refused key is ignore-hosts.
  EXPECT_EQ(s.error().text().rfind("Failed to set proxy override in GNOME settings: No such schema", 0), 0u);
  // Four host/port writes, then the refused one; mode is never set to 'manual'.
  EXPECT_EQ(runner->calls().size(), 5u);
  EXPECT_FALSE(proxy.enable("127.0.0.1", "x")) << "no port";
  runner->reply({"gsettings", "set", "org.gnome.system.proxy", "mode"}, {1, "", ""});
  // Status 1 with empty stderr gives the "gsettings exited with status 1" text.
  EXPECT_FALSE(proxy.disable());
}

// With the settings store unwritable the error says why in gsettings' own
// words: a key that is not writable (status 1, after the back end's
// warning about a database it could not open), or a write the back end
// could not store, which gsettings ends with status 0.
TEST(GnomeSystemProxy, AnUnwritableStoreFailsTheWriteWithTheToolsMessage) {
  // Starts with a newline so the first line is empty and skipped; the rest is a GLib log line
  // whose prefix and time stamp are cut off.
  const std::string degraded =
      "\n(process:14557): dconf-WARNING **: 08:03:59.177: unable to open file '/etc/dconf/db/site': Failed to "
      "open file \xe2\x80\x9c/etc/dconf/db/site\xe2\x80\x9d: open() failed: No such file or directory; expect "
      "degraded performance\n";
  const std::string lost =
      "\n(process:18289): dconf-WARNING **: 07:06:53.173: failed to commit changes to dconf: "
      "GDBus.Error:org.gtk.GDBus.UnmappedGError.Quark._g_2dfile_2derror_2dquark.Code4: Failed to create file "
      "\xe2\x80\x9c/home/u/.config/dconf/user.C4PC03\xe2\x80\x9d: No such file or directory\n";
  // Each case pairs the reply to the first write (http host) with the full expected error text.
  struct Case {
    CommandOutput reply;
    std::string error;
  } cases[] = {
      {{1, "", degraded + "The key is not writable\n"}, "Failed to set proxy server in GNOME settings: The key is not writable"},
      {{0, "", lost},
       "Failed to set proxy server in GNOME settings: failed to commit changes to dconf: "
       "GDBus.Error:org.gtk.GDBus.UnmappedGError.Quark._g_2dfile_2derror_2dquark.Code4: Failed to create file "
       "\xe2\x80\x9c/home/u/.config/dconf/user.C4PC03\xe2\x80\x9d: No such file or directory"},
      {{1, "", degraded},
       "Failed to set proxy server in GNOME settings: unable to open file '/etc/dconf/db/site': Failed to open file "
       "\xe2\x80\x9c/etc/dconf/db/site\xe2\x80\x9d: open() failed: No such file or directory; expect degraded "
       "performance"},
  };
  // Each case uses a fresh runner so the call count starts at zero.
  for (const auto& c : cases) {
    auto runner = std::make_shared<FakeCommandRunner>();
    runner->reply({"gsettings", "set", "org.gnome.system.proxy.http", "host"}, c.reply);
    GnomeSystemProxySettings proxy(runner, {"gsettings"});
    auto s = proxy.enable("127.0.0.1:9898", "localhost");
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().text(), c.error);
    EXPECT_EQ(runner->calls().size(), 1u) << "nothing is written after the refused write";
  }
  // A warning alone, with the write stored, is no failure.
  auto runner = std::make_shared<FakeCommandRunner>();
  // Status 0 without "failed to commit changes" counts as stored, even with a warning.
  runner->reply({"gsettings", "set", "org.gnome.system.proxy.http", "host"}, {0, "", degraded});
  GnomeSystemProxySettings proxy(runner, {"gsettings"});
  EXPECT_TRUE(proxy.enable("127.0.0.1:9898", "localhost"));
}

TEST(GnomeSystemProxy, ReadsStateFromOneListingAndRestoresASnapshotModeFirst) {
  auto runner = std::make_shared<FakeCommandRunner>();
  // read() looks up only mode, http host, http port and ignore-hosts, so a listing without the
  // https keys is enough.
  runner->reply({"gsettings", "list-recursively", "org.gnome.system.proxy"},
                {0,
                 "org.gnome.system.proxy ignore-hosts ['localhost', '::1']\n"
                 "org.gnome.system.proxy mode 'manual'\n"
                 "org.gnome.system.proxy.http host '127.0.0.1'\n"
                 "org.gnome.system.proxy.http port 9898\n",
                 ""});
  GnomeSystemProxySettings proxy(runner, {"gsettings"});
  auto state = proxy.read();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->enabled);
  EXPECT_EQ(state->server, "127.0.0.1:9898");
  EXPECT_EQ(state->bypass, "localhost;::1");
  EXPECT_EQ(runner->calls().size(), 1u);

  // Listed out of kSettings order; restore follows kSettings, so mode goes first whatever order
  // the snapshot holds.
  SystemProxySnapshot snap{"gnome",
                           {{"org.gnome.system.proxy.http:host", "'proxy.corp'"},
                            {"org.gnome.system.proxy.https:port", std::nullopt},
                            {"org.gnome.system.proxy:mode", "'auto'"}}};
  runner->clear_calls();
  ASSERT_TRUE(proxy.restore(snap));
  EXPECT_EQ(runner->calls(), (std::vector<Argv>{set("org.gnome.system.proxy", "mode", "'auto'"),
                                                set("org.gnome.system.proxy.http", "host", "'proxy.corp'"),
                                                {"gsettings", "reset", "org.gnome.system.proxy.https", "port"}}));
  runner->clear_calls();
  // Every name is checked before any write, so an unknown one leaves the settings untouched.
  EXPECT_FALSE(proxy.restore({"gnome", {{"org.gnome.desktop.background:picture-uri", "'x'"}}}));
  EXPECT_FALSE(proxy.restore({"windows-registry", {}}));
  EXPECT_TRUE(runner->calls().empty());
}

TEST(GnomeSystemProxy, ASnapshotKeepsValuesAtTheirDefaultAsNone) {
  // The defaults come from the memory back end on the same command line,
  // also when gsettings runs as the desktop user through setpriv and env.
  const Argv as_user = {"setpriv", "--reuid=1000", "--", "env", "HOME=/home/ada", "gsettings"};
  auto runner = std::make_shared<FakeCommandRunner>();
  const std::string defaults =
      "org.gnome.system.proxy ignore-hosts ['localhost', '127.0.0.0/8', '::1']\n"
      "org.gnome.system.proxy mode 'none'\n"
      "org.gnome.system.proxy.http host ''\norg.gnome.system.proxy.http port 8080\n"
      "org.gnome.system.proxy.https host ''\norg.gnome.system.proxy.https port 0\n";
  // GSETTINGS_BACKEND=memory is inserted just before the last word, "gsettings", because the
  // command already contains "env".
  runner->reply({"setpriv", "--reuid=1000", "--", "env", "HOME=/home/ada", "GSETTINGS_BACKEND=memory", "gsettings",
                 "list-recursively", "org.gnome.system.proxy"},
                {0, defaults, ""});
  // The current listing writes mode with double quotes; canonical_gvariant turns it into 'manual'
  // before it is compared with the defaults.
  runner->reply({"setpriv", "--reuid=1000", "--", "env", "HOME=/home/ada", "gsettings", "list-recursively",
                 "org.gnome.system.proxy"},
                {0,
                 "org.gnome.system.proxy ignore-hosts ['localhost', '127.0.0.0/8', '::1']\n"
                 "org.gnome.system.proxy mode \"manual\"\n"
                 "org.gnome.system.proxy.http host 'proxy.corp.example'\norg.gnome.system.proxy.http port 3128\n"
                 "org.gnome.system.proxy.https host ''\norg.gnome.system.proxy.https port 0\n",
                 ""});
  GnomeSystemProxySettings proxy(runner, as_user);
  auto snap = proxy.snapshot();
  ASSERT_TRUE(snap);
  // https host '' and port 0 and ignore-hosts equal the defaults, so they are none; http port 3128
  // differs from the default 8080 and is kept.
  EXPECT_EQ(*snap, (SystemProxySnapshot{"gnome",
                                        {{"org.gnome.system.proxy:mode", "'manual'"},
                                         {"org.gnome.system.proxy.http:host", "'proxy.corp.example'"},
                                         {"org.gnome.system.proxy.http:port", "3128"},
                                         {"org.gnome.system.proxy.https:host", std::nullopt},
                                         {"org.gnome.system.proxy.https:port", std::nullopt},
                                         {"org.gnome.system.proxy:ignore-hosts", std::nullopt}}}));
  // enabled_values keeps kSettings order, mode first, which differs from the order enable writes
  // in.
  EXPECT_EQ(proxy.enabled_values("127.0.0.1:9898", "localhost").values,
            (std::vector<SystemProxySnapshot::Value>{{"org.gnome.system.proxy:mode", "'manual'"},
                                                     {"org.gnome.system.proxy.http:host", "'127.0.0.1'"},
                                                     {"org.gnome.system.proxy.http:port", "9898"},
                                                     {"org.gnome.system.proxy.https:host", "'127.0.0.1'"},
                                                     {"org.gnome.system.proxy.https:port", "9898"},
                                                     {"org.gnome.system.proxy:ignore-hosts", "['localhost']"}}));
  // A new instance has no cached defaults, so its snapshot lists twice.
  GnomeSystemProxySettings plain(runner, {"gsettings"});
  runner->clear_calls();
  (void)plain.snapshot();
  // The result is discarded: only the command lines matter, and both listings run before any value
  // is looked up.
  ASSERT_EQ(runner->calls().size(), 2u);
  // Without "env" in the command, "env GSETTINGS_BACKEND=memory" is put in front of it.
  EXPECT_EQ(runner->calls()[1],
            (Argv{"env", "GSETTINGS_BACKEND=memory", "gsettings", "list-recursively", "org.gnome.system.proxy"}));
}

}  // namespace
}  // namespace quorvel::platform
