// Runs page commands through the real core and dispatcher, for the connect
// end-to-end test and benchmark: the backend client points at the stand-in,
// the tunnel manager is the real one of this platform, the credential store
// lives in memory and the per-user folders in a temporary directory. Its
// standard input stands for the page, its standard output for what the page
// receives.
//
//   connect_driver --backend http://127.0.0.1:54321 [--anon-key KEY] [--heartbeat-ms 60000] [--adblock-os 1]
//   < 1 login {"email":"a@b.c","password":"secret1"}
//   > ANSWER 1 OK {"id":...}
//   < 2 connect {}
//   > EVENT 81234567890 connection-state-changed "connecting"
//   > EVENT 81234990000 connection-state-changed "connected"
//   > ANSWER 2 OK {"session_id":...}
//   < 3 get_connection_status
//   > ANSWER 3 ERROR Not connected            (an error answer: its display text)
//   < POLL 1000 5                             (get_connection_status at 1000 Hz for 5 s)
//   > POLLED 5000 0 2.41                      (answers, error answers, slowest answer in ms)
//   < TOKENS                                  (which token entries the credential store holds)
//   > TOKENS access refresh                   ("-" for a missing entry)
//   < RESTART                                 (AppState as a fresh start has it; the store stays)
//   > RESTARTED
//   < FILL_DESCRIPTORS                        (the process's descriptor limit reached: no socket can open)
//   > FILLED 17
//   < FREE_DESCRIPTORS                        (those descriptors closed, the limit as it was)
//   > FREED
//   < quit                                    (or end of input)
//
// With --adblock-os 1 the ad-block service switches this machine's system
// proxy and QUIC rule (run it in a namespace and a private settings
// profile); its lists are one small list on disk, so nothing is downloaded.
// With --undo-at-start 1 it first undoes the recorded tunnel changes of a
// run that died, as the program's start does.
//
// An event's number is the steady clock in nanoseconds (CLOCK_MONOTONIC, the
// same clock as Python's time.monotonic), so a caller can time the steps.
// Log lines go to standard error.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adblock/adblock_service.h"
#include "app/app_state.h"
#include "app/core.h"
#include "app/pkce_store.h"
#include "backend/supabase_client.h"
#include "commands/dispatcher.h"
#include "commands/testing/command_fakes.h"
#include "platform/command_runner.h"
#include "tunnel/change_record.h"
#include "tunnel/tunnel_manager.h"
#include "util/async_mutex.h"
#include "util/async_rw_lock.h"
#include "util/log.h"

namespace asio = boost::asio;
using namespace quorvel;
using namespace std::chrono_literals;

namespace {

std::mutex output_mutex;

void print_line(const std::string& line) {
  // One write with its end of line: the program's log goes to the same
  // stream from its own threads, and would otherwise land inside a line.
  const std::string whole = line + "\n";
  std::lock_guard lock(output_mutex);
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The shell's side: one main thread running what is posted to it, events
// printed as they come.
class LineShell final : public app::AppHandle {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    print_line("EVENT " + std::to_string(monotonic_ns()) + " " + std::string(event) + " " + std::string(payload));
  }
  bool has_window(std::string_view label) const override { return label == "main"; }
  Status show_window(std::string_view) override { return ok(); }
  Status focus_window(std::string_view) override { return ok(); }
  void request_exit(int) override { post_to_main({}); }
  Status add_tray_icon(const app::TrayIconSpec&, app::TrayMenuHandler, app::TrayIconHandler) override { return ok(); }
  void set_tray_tooltip(std::string_view) override {}
  void on_open_urls(app::OpenUrlsHandler) override {}
  void post_to_main(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    ready_.notify_one();
  }
  // Runs posted work until an empty function arrives.
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!fn) return;
      fn();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
};

std::string answer_line(const std::string& id, const Result<std::string>& answer) {
  return "ANSWER " + id + (answer ? " OK " + *answer : " ERROR " + answer.error().display());
}

// Calls get_connection_status `hz` times a second for `seconds` from a
// thread of its own, each call entering on the shell's thread as the
// page's would; prints how many answers came, how many were errors and the
// slowest answer.
void poll_status(app::Core& core, LineShell& shell, double hz, double seconds) {
  struct Tally {
    std::mutex mutex;
    std::condition_variable done;
    long answers = 0;
    long errors = 0;
    double slowest_ms = 0;
  };
  auto tally = std::make_shared<Tally>();
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / hz));
  const long calls = static_cast<long>(hz * seconds);
  auto next = std::chrono::steady_clock::now();
  for (long i = 0; i < calls; ++i) {
    std::this_thread::sleep_until(next);
    next += period;
    const auto sent = std::chrono::steady_clock::now();
    shell.post_to_main([&core, tally, sent] {
      core.invoke("get_connection_status", "{}", [tally, sent](Result<std::string> answer) {
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
        std::lock_guard lock(tally->mutex);
        ++tally->answers;
        if (!answer) ++tally->errors;
        if (ms > tally->slowest_ms) tally->slowest_ms = ms;
        tally->done.notify_all();
      });
    });
  }
  std::unique_lock lock(tally->mutex);
  tally->done.wait_for(lock, 10s, [&] { return tally->answers >= calls; });
  char figures[64];
  std::snprintf(figures, sizeof figures, "%.2f", tally->slowest_ms);
  print_line("POLLED " + std::to_string(tally->answers) + " " + std::to_string(tally->errors) + " " + figures);
}

// Takes every descriptor the process may still open, as a process at its
// limit has none: the soft limit is lowered to a few above what is open, and
// the rest filled. FREE gives them back.
class DescriptorFill {
 public:
  std::size_t fill() {
    if (!fds_.empty()) return fds_.size();
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return 0;
    const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (base < 0) return 0;
    fds_.push_back(base);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(base) + 32;
    if (low.rlim_cur < saved_.rlim_cur) (void)::setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      const int fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
    return fds_.size();
  }
  void free() {
    for (int fd : fds_) ::close(fd);
    if (!fds_.empty()) (void)::setrlimit(RLIMIT_NOFILE, &saved_);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
  rlimit saved_{};
};

}  // namespace

int main(int argc, char** argv) {
  std::string backend_url;
  std::string anon_key = backend::default_anon_key();
  long heartbeat_ms = 60000;
  bool adblock_os = false;
  bool undo_at_start = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--backend") backend_url = argv[i + 1];
    else if (key == "--anon-key") anon_key = argv[i + 1];
    else if (key == "--heartbeat-ms") heartbeat_ms = std::stol(argv[i + 1]);
    else if (key == "--adblock-os") adblock_os = std::string(argv[i + 1]) == "1";
    else if (key == "--undo-at-start") undo_at_start = std::string(argv[i + 1]) == "1";
  }
  if (backend_url.empty()) {
    std::fprintf(stderr, "usage: connect_driver --backend URL [--anon-key KEY] [--heartbeat-ms N]\n");
    return 2;
  }
  (void)log::install();
  // What the program's own start does first: what a run that died left of
  // the tunnel is undone. Only when asked: the record lives in the user's
  // folder, which other runs of this driver as the same user may share.
  if (undo_at_start) tunnel::undo_recorded_changes();

  auto folders = std::make_shared<testing::TempFolders>();
  app::CoreServices services;
  services.supabase = std::make_shared<backend::SupabaseClient>(backend_url, anon_key);
  services.app_state = app::AppState::create();
  services.tunnel = std::make_shared<AsyncRwLock<tunnel::TunnelManager>>();
  services.pkce = app::PkceStore::create();
  // Default options: the service touches no system setting.
  adblock::AdblockServiceOptions adblock_options;
  if (adblock_os) {
    adblock_options.runner = platform::make_command_runner();
    adblock_options.lists.hosts = adblock::ListHosts::all("https://127.0.0.1:9");
    const auto lists = folders->root() / "adblock" / "adblock" / "filter_lists";
    std::filesystem::create_directories(lists);
    std::ofstream(lists / "local.txt") << "||ads.quorvel-test.example^\n";
  }
  auto adblock = adblock::AdblockService::create(folders->root() / "adblock", std::move(adblock_options));
  if (!adblock) {
    std::cerr << adblock.error().display() << "\n";
    return 1;
  }
  services.adblock = std::make_shared<AsyncRwLock<adblock::AdblockService>>(std::move(**adblock));
  auto app_state = services.app_state;
  auto credentials = std::make_shared<testing::MemoryCredentialStore>();
  commands::CommandDeps deps;
  deps.credentials = credentials;
  deps.open_browser = [](const std::string&) -> Status { return ok(); };
  deps.heartbeat_interval = std::chrono::milliseconds(heartbeat_ms);
  // The shell first, so that it outlives the core, which holds on to it.
  LineShell shell;
  app::Core core(app::PlatformBundle{.folders = folders, .runner = nullptr}, std::move(services),
                 commands::make_dispatcher(std::move(deps)));
  core.attach(shell);

  DescriptorFill descriptors;
  std::thread input([&] {
    for (std::string line; std::getline(std::cin, line);) {
      if (line == "quit") break;
      if (line == "TOKENS") {
        const bool access = credentials->entry("access_token").has_value();
        const bool refresh = credentials->entry("refresh_token").has_value();
        print_line(std::string("TOKENS ") + (access ? "access" : "-") + " " + (refresh ? "refresh" : "-"));
        continue;
      }
      if (line == "FILL_DESCRIPTORS") {
        print_line("FILLED " + std::to_string(descriptors.fill()));
        continue;
      }
      if (line == "FREE_DESCRIPTORS") {
        descriptors.free();
        print_line("FREED");
        continue;
      }
      if (line == "RESTART") {
        // What the next start of the program finds: the stored entries only.
        auto fresh = [app_state]() -> asio::awaitable<void> { *(co_await app_state->write()) = app::AppState(); };
        asio::co_spawn(core.executor(), fresh(), asio::use_future).get();
        print_line("RESTARTED");
        continue;
      }
      if (line.rfind("POLL ", 0) == 0) {
        double hz = 0, seconds = 0;
        if (std::sscanf(line.c_str() + 5, "%lf %lf", &hz, &seconds) != 2 || hz <= 0 || seconds <= 0) {
          print_line("ERROR bad POLL line");
          continue;
        }
        poll_status(core, shell, hz, seconds);
        continue;
      }
      // "<id> <command> [<json arguments>]"
      const auto first = line.find(' ');
      if (first == std::string::npos) {
        print_line("ERROR bad line");
        continue;
      }
      const std::string id = line.substr(0, first);
      const auto second = line.find(' ', first + 1);
      const std::string name = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
      const std::string args = second == std::string::npos ? "{}" : line.substr(second + 1);
      shell.post_to_main([&core, id, name, args] {
        core.invoke(name, args, [id](Result<std::string> answer) { print_line(answer_line(id, answer)); });
      });
    }
    shell.post_to_main({});
  });
  shell.run();
  input.join();
  // The orderly stop takes a tunnel that is still up down again.
  const bool clean = core.stop(std::chrono::steady_clock::now() + 10s);
  print_line(clean ? "STOPPED" : "STOPPED late");
  return 0;
}
