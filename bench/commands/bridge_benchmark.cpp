// Command round trips through the real window: a page script in the
// WebKitGTK view calls
//   - a bare script-message echo answered at once on the shell's thread
//     (the bridge alone),
//   - a no-op command through the core's runtime and the dispatcher,
// 1,000 times each in sequence, and then starts 100 slow commands (200 ms
// each on the runtime) at once while the shell's main loop measures how late
// a 5 ms tick fires. A round trip is timed on the shell's side as the gap
// between two calls' arrivals (the page sends the next call when the last
// answer came), since the page's own clock is coarsened to whole
// milliseconds. Prints p50/p99 side by side, and the main loop's
// lateness beside its idle figure.
//   tests/e2e/lib/private_display --bus -- quorvel_commands_bridge_bench
#include <glib.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adblock/adblock_service.h"
#include "app/app_state.h"
#include "app/core.h"
#include "app/pkce_store.h"
#include "backend/supabase_client.h"
#include "commands/dispatcher.h"
#include "commands/testing/command_fakes.h"
#include "shell/embedded_files.h"
#include "shell/gtk_shell.h"
#include "shell/shell_access.h"
#include "tunnel/tunnel_manager.h"

namespace {

using namespace quorvel;
using SteadyClock = std::chrono::steady_clock;

const char* kPageScript = R"js(
(function () {
  function call(cmd, args) { return window.webkit.messageHandlers.quorvel.postMessage({ cmd: cmd, args: args || {} }); }
  async function times(cmd, n) {
    var out = [];
    for (var i = 0; i < n; i++) {
      var t0 = performance.now();
      await call(cmd, { i: i });
      out.push(performance.now() - t0);
    }
    return out;
  }
  (async function () {
    await times("__echo", 50);  // warm-up
    await times("get_adblock_debug_logging", 50);
    await call("__mark", { phase: "idle" });
    await new Promise(function (resolve) { setTimeout(resolve, 1000); });
    await call("__mark", { phase: "echo" });
    await times("__echo", 1000);
    await call("__mark", { phase: "noop" });
    await times("get_adblock_debug_logging", 1000);
    await call("__mark", { phase: "slow" });
    var t0 = performance.now();
    var slow = [];
    for (var i = 0; i < 100; i++) slow.push(call("check_for_updates", {}));
    await Promise.all(slow);
    var slow_ms = performance.now() - t0;
    await call("__mark", { phase: "end" });
    await call("__report", { slow_ms: slow_ms });
  })();
})();
)js";

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Ticks {
  std::mutex mutex;
  std::string phase = "loading";
  SteadyClock::time_point last = SteadyClock::now();
  std::vector<double> idle_late_ms, slow_late_ms;
  // Arrivals of the timed calls, by phase.
  std::optional<SteadyClock::time_point> previous_call;
  std::vector<double> echo_ms, noop_ms;
  void arrived(const std::string& cmd) {
    std::vector<double>* into = phase == "echo" && cmd == "__echo"                      ? &echo_ms
                                : phase == "noop" && cmd == "get_adblock_debug_logging" ? &noop_ms
                                                                                        : nullptr;
    if (!into) return;
    auto now = SteadyClock::now();
    if (previous_call) into->push_back(std::chrono::duration<double, std::milli>(now - *previous_call).count());
    previous_call = now;
  }
};

gboolean on_tick(gpointer data) {
  auto* ticks = static_cast<Ticks*>(data);
  auto now = SteadyClock::now();
  double late = std::chrono::duration<double, std::milli>(now - ticks->last).count() - 5.0;
  ticks->last = now;
  if (ticks->phase == "idle") ticks->idle_late_ms.push_back(std::max(0.0, late));
  if (ticks->phase == "slow") ticks->slow_late_ms.push_back(std::max(0.0, late));
  return G_SOURCE_CONTINUE;
}

boost::asio::awaitable<app::CommandResult> noop(commands::CommandCall&) { co_return nlohmann::ordered_json(false); }

boost::asio::awaitable<app::CommandResult> slow(commands::CommandCall& call) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(200));
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace

int main() {
  app::CoreServices services;
  services.supabase = std::make_shared<backend::SupabaseClient>("http://127.0.0.1:9", "");
  services.app_state = app::AppState::create();
  services.tunnel = std::make_shared<AsyncRwLock<tunnel::TunnelManager>>();
  services.pkce = app::PkceStore::create();
  // A throw-away folder: the benchmark's commands never touch the service.
  const auto adblock_dir = std::filesystem::temp_directory_path() /
                           ("quorvel-bridge-bench-" + std::to_string(getpid()));
  auto adblock = adblock::AdblockService::create(adblock_dir);
  if (!adblock) {
    std::cerr << adblock.error().display() << "\n";
    return 1;
  }
  services.adblock = std::make_shared<AsyncRwLock<adblock::AdblockService>>(std::move(**adblock));
  // The program's table with a no-op and a slow command in two of its places.
  auto table = commands::make_command_table();
  table.add("get_adblock_debug_logging", &noop);
  table.add("check_for_updates", &slow);
  commands::CommandDeps deps;
  // The page's own start-up calls (the sign-in state) run too: nobody is
  // signed in, in a store of the benchmark's own.
  deps.credentials = std::make_shared<testing::MemoryCredentialStore>();
  app::Core core(app::PlatformBundle{}, std::move(services), commands::make_dispatcher(std::move(deps), std::move(table)));

  Ticks ticks;
  app::AppHandle* shell_handle = nullptr;
  nlohmann::json report;
  shell::GtkShell shell;
  shell.add_test_page_script(kPageScript);
  shell.set_invoke_handler([&](const std::string& cmd, const std::string& args, app::InvokeReply reply) {
    ticks.arrived(cmd);
    if (cmd == "__echo") return reply(args);
    if (cmd == "__mark") {
      auto phase = nlohmann::json::parse(args)["phase"].get<std::string>();
      ticks.last = SteadyClock::now();
      ticks.phase = phase;
      ticks.previous_call.reset();
      return reply(std::string("null"));
    }
    if (cmd == "__report") {
      report = nlohmann::json::parse(args);
      reply(std::string("null"));
      if (shell_handle) shell_handle->request_exit(0);
      return;
    }
    core.invoke(cmd, args, std::move(reply));
  });
  shell.set_setup([&](app::AppHandle& app) -> Status {
    shell_handle = &app;
    core.attach(app);
    g_timeout_add(5, &on_tick, &ticks);
    return ok();
  });
  auto context = app::generate_app_context(
      {shell::embedded_files(), shell::shell_access_list(), shell::content_security_policy()});
  if (!context) {
    std::cerr << context.error().display() << "\n";
    return 1;
  }
  auto ran = shell.run(*context, {});
  core.stop(SteadyClock::now() + std::chrono::seconds(5));
  std::error_code ec;
  std::filesystem::remove_all(adblock_dir, ec);
  if (report.is_null()) {
    std::cerr << "the page script did not report (shell outcome " << static_cast<int>(ran.outcome) << ")\n";
    return 1;
  }
  const auto& echo = ticks.echo_ms;
  const auto& noop_ms = ticks.noop_ms;
  std::printf("round trip through the page bridge, %zu calls each (ms)\n", echo.size() + 1);
  std::printf("  %-44s p50 %7.3f  p99 %7.3f\n", "bare script-message echo (shell thread)", percentile(echo, 0.5),
              percentile(echo, 0.99));
  std::printf("  %-44s p50 %7.3f  p99 %7.3f\n", "no-op command (core runtime + dispatcher)", percentile(noop_ms, 0.5),
              percentile(noop_ms, 0.99));
  std::printf("GTK main loop, 5 ms tick lateness (ms)\n");
  std::printf("  %-44s p50 %7.3f  p99 %7.3f  max %7.3f\n", "idle", percentile(ticks.idle_late_ms, 0.5),
              percentile(ticks.idle_late_ms, 0.99), percentile(ticks.idle_late_ms, 1.0));
  std::printf("  %-44s p50 %7.3f  p99 %7.3f  max %7.3f\n", "while 100 slow commands (200 ms each) run",
              percentile(ticks.slow_late_ms, 0.5), percentile(ticks.slow_late_ms, 0.99),
              percentile(ticks.slow_late_ms, 1.0));
  std::printf("  100 slow commands answered in %.1f ms (limit if run one by one: 20000 ms)\n",
              report["slow_ms"].get<double>());
  return 0;
}
