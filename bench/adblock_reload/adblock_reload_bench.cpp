// Reloads the engine from a lists folder holding the real lists of the
// Strict level (the fixtures, plus the built-in files) and prints, beside
// their limits: the reload time, the process's peak memory, and the longest
// single check while reloads swap engines under a thread that checks
// without pause.
//
//   adblock_reload_bench [rounds]
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "adblock/adblock_engine.h"
#include "adblock/builtin_lists.h"
#include "filter_engine/request.h"
#include "util/testing/run_sync.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const fs::path dir = fs::temp_directory_path() / ("quorvel-reload-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const auto& entry : fs::directory_iterator(QUORVEL_FILTER_FIXTURES)) {
    if (entry.path().extension() == ".txt") fs::copy_file(entry.path(), dir / entry.path().filename());
  }
  std::ofstream(dir / quorvel::adblock::kEmbeddedMinimalListFile) << quorvel::adblock::kEmbeddedMinimalList;
  std::ofstream(dir / quorvel::adblock::kBuiltinDohRulesFile) << quorvel::adblock::kBuiltinDohRules;

  quorvel::adblock::AdblockEngine engine(dir);
  auto reload = [&] {
    boost::asio::io_context io;
    return quorvel::testing::run_sync(io, engine.reload_from_dir());
  };
  auto t0 = Clock::now();
  auto lines = reload();
  double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!lines) {
    std::fprintf(stderr, "reload failed: %s\n", lines.error().display().c_str());
    return 1;
  }

  const char* urls[] = {"https://doubleclick.net/ad.js", "https://www.example.com/app.js",
                        "https://cdn.example.org/lib/jquery.min.js", "https://ads.pubmatic.com/AdServer/js/pwt.js"};
  std::atomic<bool> stop{false};
  std::atomic<long long> worst_ns{0};
  std::atomic<long long> checks{0};
  std::thread checker([&] {
    std::size_t i = 0;
    while (!stop.load()) {
      auto request = filter_engine::FilterRequest::create(urls[i++ % 4], "https://news.example/", "script");
      auto s = Clock::now();
      (void)engine.holder()->check_network_request(*request);
      long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - s).count();
      if (ns > worst_ns.load()) worst_ns.store(ns);
      ++checks;
    }
  });
  // Warm the checker's regex cache on the current engine, then measure only
  // the reloads: a fresh engine starts with a cold cache, which counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  worst_ns.store(0);
  double total_ms = 0;
  for (int r = 0; r < rounds; ++r) {
    auto s = Clock::now();
    (void)reload();
    total_ms += std::chrono::duration<double, std::milli>(Clock::now() - s).count();
  }
  stop.store(true);
  checker.join();

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("engine reload, Strict level fixtures: %llu lines\n", static_cast<unsigned long long>(*lines));
  std::printf("  first reload          %9.1f ms\n", first_ms);
  std::printf("  reload (mean of %d)    %9.1f ms\n", rounds, total_ms / rounds);
  std::printf("  peak memory (RSS)     %9.1f MiB\n", usage.ru_maxrss / 1024.0);
  std::printf("  longest check during reloads %7.3f ms   (limit 1.000 ms)  %s   [%lld checks]\n",
              worst_ns.load() / 1e6, worst_ns.load() <= 1'000'000 ? "within" : "OVER", checks.load());
  fs::remove_all(dir);
  return 0;
}
