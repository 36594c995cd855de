// The hide selectors of a page's cosmetic resources, applied as a style
// element in a real browser (Debian's headless Chromium), hide exactly the
// elements the rules target: host rules, generic rules, and not the ones an
// exception or another host's rule names.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "query_test_support.h"

// posix_spawn passes this process's environment on to the browser.
extern char** environ;

namespace filter_engine {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

// Runs argv, returns its standard output; gives up (and kills it) after
// `timeout`.
std::optional<std::string> run_captured(const std::vector<std::string>& args, std::chrono::seconds timeout) {
  // The child writes its standard output into out[1], and the parent reads from out[0].
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout goes to the pipe and its stderr to /dev/null, so browser logging stays out
  // of the captured DOM. The child also closes its copy of the read end.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn runs argv[0] as a path without a PATH search, so the first argument must be the
  // full program path.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end; otherwise read would never see end of file after the child
  // exits, and the loop would run until the deadline.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::nullopt;
  }
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  char buf[4096];
  while (true) {
    // The time left is recomputed on each pass, so the whole capture, not each read, is held to
    // the timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // A poll that times out or is interrupted loops back to check the deadline again.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = read(out[0], buf, sizeof buf);
    // Zero means end of file and a negative value means a read error; both end the capture with
    // what was read so far.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  // The child is killed only on timeout. waitpid then reaps it in both cases, so no zombie is left
  // behind.
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (timed_out) return std::nullopt;
  return text;
}

TEST(CosmeticBrowser, HideSelectorsHideExactlyTheTargetedElements) {
  if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "no " << kChromium << " (package chromium)";

  FilterEngine engine = testing::engine_of({
      "shop.example.com##.ad-banner",       // host rule
      "example.com##aside[data-ad]",        // rule of the registrable domain
      "##div.sponsored",                    // generic rule
      "example.com##.promo",                // excepted below for the page's host
      "shop.example.com#@#.promo",
      "other.example.org##.keep-me",        // another site's rule
      "shop.example.com##.x:remove()",      // an action, not a hide selector
  });
  // The page's host is shop.example.com, under example.com.
  const CosmeticResources resources = engine.url_cosmetic_resources("https://shop.example.com/cart");
  ASSERT_FALSE(resources.hide_selectors.empty());

  std::string style;
  // Each selector gets its own rule, because under CSS one invalid selector in a shared selector
  // list would drop the whole rule.
  for (const auto& selector : resources.hide_selectors) style += selector + " { display: none !important; }\n";
  // The page script lists the ids of body elements whose computed display is none, sorted, in the
  // result block. The dumped DOM then carries that list as HIDDEN[...].
  const std::string page = R"(<!doctype html><html><head><meta charset="utf-8">
<style id="quorvel-cosmetic">)" + style + R"(</style></head><body>
<div id="banner" class="ad-banner">ad</div>
<aside id="aside" data-ad="1">ad</aside>
<div id="sponsored" class="sponsored">ad</div>
<span id="span-sponsored" class="sponsored">text</span>
<div id="promo" class="promo">excepted</div>
<div id="keep" class="keep-me">other site</div>
<div id="x" class="x">action only</div>
<p id="plain">plain</p>
<pre id="result"></pre>
<script>
  const hidden = [...document.querySelectorAll('body [id]')]
      .filter(e => e.id !== 'result' && getComputedStyle(e).display === 'none').map(e => e.id).sort();
  document.getElementById('result').textContent = 'HIDDEN[' + hidden.join(',') + ']';
</script></body></html>)";

  // mkdtemp fills in the X's. The browser profile also lives in this directory, so nothing outside
  // it is touched.
  char dir_template[] = "/tmp/quorvel-cosmetic-browser-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  const std::filesystem::path html = dir / "page.html";
  std::ofstream(html) << page;

  auto output = run_captured({kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                              "--disable-background-networking", "--disable-component-update", "--disable-sync",
                              "--user-data-dir=" + (dir / "profile").string(), "--dump-dom",
                              "file://" + html.string()},
                             std::chrono::seconds(90));
  std::error_code ec;
  // The directory is removed before the assertions, so it goes even when one fails. Any removal
  // error lands in ec and is ignored.
  std::filesystem::remove_all(dir, ec);
  ASSERT_TRUE(output) << "chromium did not finish";
  const std::size_t at = output->find("HIDDEN[");
  ASSERT_NE(at, std::string::npos) << *output;
  const std::size_t end = output->find(']', at);
  // banner is hidden by the host rule, aside by the domain rule and sponsored by the generic rule;
  // the span is not a div. The excepted promo, the other site's keep-me, the action-only x and
  // plain stay visible.
  EXPECT_EQ(output->substr(at, end - at + 1), "HIDDEN[aside,banner,sponsored]");
}

}  // namespace
}  // namespace filter_engine
