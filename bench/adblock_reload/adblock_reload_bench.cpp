// Reloads the engine from a lists folder holding the real lists of the
// Strict level (the fixtures, plus the built-in files) and prints, beside
// their limits: the reload time, the process's peak memory, and the longest
// single check while reloads swap engines under a thread that checks
// without pause (beside the longest check over a second without reloads);
// then the resident memory over 40 further reloads (each an engine swap, as
// every switch of ad blocking on makes), beside its limit and the figure
// before freed engines were given back to the system, and what an extra
// malloc_trim(0) still finds to give back at the end.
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
#include <vector>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "adblock/adblock_engine.h"
#include "adblock/builtin_lists.h"
#include "filter_engine/request.h"
#include "util/testing/run_sync.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Resident set size now, in MiB.
double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Growth per swap allowed: a swap must give back what the old engine held.
constexpr double kGrowthLimitMib = 0.1;
constexpr int kMemoryCycles = 40;

}  // namespace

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
      const char* url = urls[i++ % 4];
      auto request = filter_engine::FilterRequest::create(url, "https://news.example/", "script");
      auto s = Clock::now();
      (void)engine.holder()->check_network_request(*request);
      // As the proxy does: what it checks is sampled for the next engine.
      engine.recent_requests()->note(url, "https://news.example/", "script");
      long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - s).count();
      if (ns > worst_ns.load()) worst_ns.store(ns);
      ++checks;
    }
  });
  // Warm the checker's regex cache on the current engine, then measure the
  // longest check over a stretch without reloads (what this machine's
  // scheduling alone costs), then only the reloads: a fresh engine starts
  // with a cold cache, which counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  worst_ns.store(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const long long quiet_worst_ns = worst_ns.load();
  worst_ns.store(0);
  double total_ms = 0;
  for (int r = 0; r < rounds; ++r) {
    auto s = Clock::now();
    (void)reload();
    total_ms += std::chrono::duration<double, std::milli>(Clock::now() - s).count();
  }
  stop.store(true);
  checker.join();

  // Memory over many swaps, with no checker running (as with ad blocking
  // switched on and off while the browser is idle).
  std::vector<double> rss;
  rss.push_back(rss_mib());
  for (int c = 0; c < kMemoryCycles; ++c) {
    (void)reload();
    rss.push_back(rss_mib());
  }
  // Growth per swap: the least-squares slope over swaps 10 to 40, after the
  // allocator has settled (one sample alone moves with the last build).
  double growth = 0;
  {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int c = 10; c <= kMemoryCycles; ++c) {
      n += 1;
      sx += c;
      sy += rss[c];
      sxx += static_cast<double>(c) * c;
      sxy += c * rss[c];
    }
    growth = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  }
  double trimmed = rss.back();
#if defined(__GLIBC__)
  malloc_trim(0);
  trimmed = rss_mib();
#endif

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("engine reload, Strict level fixtures: %llu lines\n", static_cast<unsigned long long>(*lines));
  std::printf("  first reload          %9.1f ms\n", first_ms);
  std::printf("  reload (mean of %d)    %9.1f ms\n", rounds, total_ms / rounds);
  std::printf("  peak memory (RSS)     %9.1f MiB\n", usage.ru_maxrss / 1024.0);
  std::printf("  longest check, no reload     %7.3f ms\n", quiet_worst_ns / 1e6);
  std::printf("  longest check during reloads %7.3f ms   (limit 1.000 ms)  %s   [%lld checks]\n",
              worst_ns.load() / 1e6, worst_ns.load() <= 1'000'000 ? "within" : "OVER", checks.load());
  std::printf("resident memory over %d engine swaps\n", kMemoryCycles);
  std::printf("  RSS before / after    %9.1f / %.1f MiB (after swap 10: %.1f, 20: %.1f, 30: %.1f)\n", rss.front(),
              rss.back(), rss[10], rss[20], rss[30]);
  std::printf("  growth per swap       %9.3f MiB   (limit %.3f MiB)  %s   [before: 0.6-1.7 MiB per on/off cycle]\n",
              growth, kGrowthLimitMib, growth <= kGrowthLimitMib ? "within" : "OVER");
  std::printf("  left for malloc_trim  %9.1f MiB   (an extra malloc_trim(0) at the end: %.1f MiB)\n",
              rss.back() - trimmed, trimmed);
  fs::remove_all(dir);
  return 0;
}
