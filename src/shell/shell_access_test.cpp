/*
 * Tests the shell's access list and window operations. It checks the resolved list's size and
 * per-module counts, and which operations, window labels and page addresses check_shell_access
 * lets through. It also checks that WindowOperations::run forwards granted calls to a recording
 * fake window, while refused or malformed messages never reach it. Each test builds its own list
 * and WindowOperations, so no state crosses tests; the fake's call log is what the run tests
 * compare.
 */
#include "shell/shell_access.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "shell/window_operations.h"

namespace quorvel::shell {
namespace {

// The program's own page. The cases below expect it and paths under it, such as /servers, to pass,
// and another scheme, another host or a host that only begins with localhost to be refused.
constexpr std::string_view kPage = "quorvel-app://localhost/";

TEST(ShellAccessTest, ResolvedListByModule) {
  std::map<std::string, int> per_module;
  std::set<std::string_view> seen;
  for (const auto& grant : shell_access_list()) {
    // insert's second member is false when the operation is already in the set, so a duplicate
    // grant fails here.
    EXPECT_TRUE(seen.insert(grant.operation).second) << "granted twice: " << grant.operation;
    EXPECT_EQ(grant.window, "main") << grant.operation;
    // The module is the text before the first colon: "window:minimize" counts under "window". An
    // operation without a colon counts under its whole name, since substr(0, npos) takes all of
    // it.
    per_module[std::string(grant.operation.substr(0, grant.operation.find(':')))]++;
  }
  // 94 is the sum of the per-module counts below: 7+4+5+22+8+1+11+4+31+1.
  EXPECT_EQ(shell_access_list().size(), 94u);
  const std::map<std::string, int> expected = {{"app", 7},  {"event", 4},     {"image", 5}, {"menu", 22},
                                               {"path", 8}, {"resources", 1}, {"tray", 11}, {"webview", 4},
                                               {"window", 31}, {"opener", 1}};
  EXPECT_EQ(per_module, expected);
  // Every named refused operation must be absent from the resolved list, so widening the list to
  // one of them fails here.
  for (auto refused : refused_shell_operations()) EXPECT_FALSE(seen.count(refused)) << refused;
}

TEST(ShellAccessTest, Checks) {
  struct Case {
    std::string op, window, uri;
    bool allowed;
  };
  // The matching is exact: a trailing space in "window:minimize " is enough to refuse it, as is
  // any label other than "main" or an empty page address.
  const std::vector<Case> cases = {
      {"window:minimize", "main", std::string(kPage), true},
      {"window:start-dragging", "main", "quorvel-app://localhost/servers", true},
      {"window:toggle-maximize", "main", std::string(kPage), true},
      {"event:listen", "main", std::string(kPage), true},
      // Another window gets no shell operation.
      {"window:minimize", "other", std::string(kPage), false},
      // Neither does a page from anywhere else.
      {"window:minimize", "main", "https://quorvel-app.example/", false},
      {"window:minimize", "main", "quorvel-app://localhost.evil/", false},
      {"window:minimize", "main", "", false},
      // Deep links, running programs and window setters are never granted.
      {"deep-link:register", "main", std::string(kPage), false},
      {"deep-link:get-current", "main", std::string(kPage), false},
      {"opener:execute", "main", std::string(kPage), false},
      {"opener:spawn", "main", std::string(kPage), false},
      {"window:set-title", "main", std::string(kPage), false},
      {"window:unminimize", "main", std::string(kPage), false},
      {"window:minimize ", "main", std::string(kPage), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bool(check_shell_access(shell_access_list(), c.op, c.window, c.uri)), c.allowed)
        << c.op << " " << c.window << " " << c.uri;
  }
  // The refusal text is "Not allowed: " plus the operation, with no page suffix when the page was
  // the program's own.
  auto refused = check_shell_access(shell_access_list(), "opener:spawn", "main", kPage);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Not allowed: opener:spawn");
}

// Records each action as a string in call order. It keeps a maximized flag so toggle-maximize can
// be traced: maximize sets it and unmaximize clears it.
struct FakeWindow : WindowControl {
  bool maximized = false;
  std::vector<std::string> calls;
  bool is_maximized() override { return maximized; }
  void minimize() override { calls.push_back("minimize"); }
  void maximize() override { calls.push_back("maximize"); maximized = true; }
  void unmaximize() override { calls.push_back("unmaximize"); maximized = false; }
  void close() override { calls.push_back("close"); }
  void start_dragging() override { calls.push_back("start-dragging"); }
  void page_listens(std::string_view event) override { calls.push_back("listens " + std::string(event)); }
};

// toggle-maximize reads is_maximized first, so from false it maximizes and from true it
// unmaximizes; the log therefore starts maximize, unmaximize. is-maximized answers "true" or
// "false"; the other operations answer "null".
TEST(WindowOperationsTest, RunsGrantedOperations) {
  WindowOperations ops(shell_access_list());
  FakeWindow window;
  auto run = [&](std::string_view json) { return ops.run(window, "main", kPage, json); };
  EXPECT_EQ(*run(R"({"op":"window:is-maximized"})"), "false");
  EXPECT_EQ(*run(R"({"op":"window:toggle-maximize"})"), "null");
  EXPECT_EQ(*run(R"({"op":"window:is-maximized"})"), "true");
  EXPECT_EQ(*run(R"({"op":"window:toggle-maximize"})"), "null");
  EXPECT_TRUE(run(R"({"op":"window:minimize"})"));
  EXPECT_TRUE(run(R"({"op":"window:start-dragging"})"));
  EXPECT_TRUE(run(R"({"op":"window:close"})"));
  EXPECT_EQ(*run(R"({"op":"event:listen","event":"tray-disconnect"})"), "null");
  EXPECT_EQ(window.calls, (std::vector<std::string>{"maximize", "unmaximize", "minimize", "start-dragging", "close",
                                                    "listens tray-disconnect"}));
}

// The cases show the order of refusals. A missing or non-string op is invalid before access is
// checked, and access is checked before support. So the ungranted set-title gets Not allowed,
// while window:title, which passes the check, gets Not supported. event:listen without a non-empty
// event is invalid.
TEST(WindowOperationsTest, RefusalsDoNothing) {
  WindowOperations ops(shell_access_list());
  FakeWindow window;
  struct Case {
    std::string label, uri, json, error;
  };
  const std::vector<Case> cases = {
      {"main", std::string(kPage), R"({"op":"window:set-title"})", "Not allowed: window:set-title"},
      {"other", std::string(kPage), R"({"op":"window:close"})", "Not allowed: window:close"},
      {"main", "https://example.com/", R"({"op":"window:close"})",
       "Not allowed: window:close (not the program's own page)"},
      {"main", std::string(kPage), R"({"op":"window:title"})", "Not supported: window:title"},
      {"main", std::string(kPage), R"({"cmd":"window:close"})", "Invalid shell operation message"},
      {"main", std::string(kPage), R"({"op":7})", "Invalid shell operation message"},
      {"main", std::string(kPage), "not json", "Invalid shell operation message"},
      {"main", std::string(kPage), R"({"op":"event:listen"})", "Invalid shell operation message"},
      {"main", std::string(kPage), R"({"op":"event:listen","event":""})", "Invalid shell operation message"},
      {"main", "https://example.com/", R"({"op":"event:listen","event":"tray-connect"})",
       "Not allowed: event:listen (not the program's own page)"},
  };
  for (const auto& c : cases) {
    auto answer = ops.run(window, c.label, c.uri, c.json);
    ASSERT_FALSE(answer) << c.json;
    EXPECT_EQ(answer.error().display(), c.error);
  }
  // No case, refused or invalid, may have touched the window.
  EXPECT_TRUE(window.calls.empty());
}

}  // namespace
}  // namespace quorvel::shell
