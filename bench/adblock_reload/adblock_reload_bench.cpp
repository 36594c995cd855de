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
// First, each in a child process of its own (so that each peak is its
// own): the memory one build costs per rule line, for the real lists and
// for a synthetic list of short rules, beside what the build's rule limits
// allow; and a folder of the real lists plus a synthetic list of 7 million
// short rules (98 MiB, within the byte limit), whose peak memory and time
// show what the rule bounds spare, and one filled up to the rule bounds,
// each beside the peak memory limit.
//
//   adblock_reload_bench [rounds]       all rows
//   adblock_reload_bench --bloated      only the rows in child processes
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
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
// What one build may take at its peak, the program's own memory included.
constexpr double kBuildPeakLimitMib = 1024;
constexpr std::uint64_t kBloatedRules = 7'000'000;

// The Strict level's real lists and the two built-in files.
void fill_with_fixtures(const fs::path& dir) {
  fs::create_directories(dir);
  for (const auto& entry : fs::directory_iterator(QUORVEL_FILTER_FIXTURES)) {
    if (entry.path().extension() == ".txt") fs::copy_file(entry.path(), dir / entry.path().filename());
  }
  std::ofstream(dir / quorvel::adblock::kEmbeddedMinimalListFile) << quorvel::adblock::kEmbeddedMinimalList;
  std::ofstream(dir / quorvel::adblock::kBuiltinDohRulesFile) << quorvel::adblock::kBuiltinDohRules;
}

// `rules` short network rules, 14 bytes a line ("||x0000001.t^").
void write_synthetic_list(const fs::path& path, std::uint64_t rules) {
  std::ofstream out(path, std::ios::binary);
  char line[32];
  for (std::uint64_t i = 0; i < rules; ++i) {
    int n = std::snprintf(line, sizeof line, "||x%07llu.t^\n", static_cast<unsigned long long>(i));
    out.write(line, n);
  }
}

struct ChildReload {
  bool ok = false;
  unsigned long long lines = 0;
  double ms = 0;
  double rss_before_mib = 0;
  double rss_after_mib = 0;
  double peak_mib = 0;  // the child's whole peak resident memory
  char error[160] = {};
};

// One reload of `dir` in a child process (its peak is the reload's alone).
ChildReload reload_in_child(const fs::path& dir) {
  int pipe_fd[2];
  if (::pipe(pipe_fd) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fd[0]);
    ChildReload r;
    r.rss_before_mib = rss_mib();
    quorvel::adblock::AdblockEngine engine(dir);
    boost::asio::io_context io;
    auto t0 = Clock::now();
    auto lines = quorvel::testing::run_sync(io, engine.reload_from_dir());
    r.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    r.rss_after_mib = rss_mib();
    r.ok = static_cast<bool>(lines);
    if (lines) {
      r.lines = *lines;
    } else {
      std::snprintf(r.error, sizeof r.error, "%s", lines.error().display().c_str());
    }
    (void)!::write(pipe_fd[1], &r, sizeof r);
    ::_exit(0);
  }
  ::close(pipe_fd[1]);
  ChildReload r;
  if (::read(pipe_fd[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = ChildReload{};
  ::close(pipe_fd[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  r.peak_mib = usage.ru_maxrss / 1024.0;
  return r;
}

void print_child_row(const char* label, const ChildReload& r) {
  std::printf("  %-34s %8.1f ms   peak %7.1f MiB   kept %7.1f MiB   ", label, r.ms, r.peak_mib,
              r.rss_after_mib - r.rss_before_mib);
  if (r.ok) {
    std::printf("%llu lines\n", r.lines);
  } else {
    std::printf("refused: %s\n", r.error);
  }
}

// The rows in child processes; false when a peak is over its limit.
bool bloated_rows(const fs::path& base) {
  namespace ab = quorvel::adblock;
  const fs::path empty_dir = base / "empty";
  fs::create_directories(empty_dir);
  std::ofstream(empty_dir / "one.txt") << "||one.test^\n";
  const ChildReload empty = reload_in_child(empty_dir);

  const fs::path real_dir = base / "real";
  fill_with_fixtures(real_dir);
  const ChildReload real = reload_in_child(real_dir);

  const std::uint64_t synthetic_rules = ab::kMaxRulesPerList;
  const fs::path synthetic_dir = base / "synthetic";
  fs::create_directories(synthetic_dir);
  write_synthetic_list(synthetic_dir / "synthetic.txt", synthetic_rules);
  const ChildReload synthetic = reload_in_child(synthetic_dir);

  const fs::path bloated_dir = base / "bloated";
  fill_with_fixtures(bloated_dir);
  write_synthetic_list(bloated_dir / "bloated.txt", kBloatedRules);
  const ChildReload bloated = reload_in_child(bloated_dir);

  // As much as the bounds let in: the fixtures and synthetic lists, each at
  // most the per-list bound, up to the bound of all lists together.
  const fs::path full_dir = base / "full";
  fill_with_fixtures(full_dir);
  std::uint64_t room = ab::kMaxRulesTotal;
  for (const auto& entry : fs::directory_iterator(full_dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    room -= ab::count_list_rules(text);
  }
  for (int i = 0; room > 0; ++i) {
    const std::uint64_t rules = std::min<std::uint64_t>(room, ab::kMaxRulesPerList);
    write_synthetic_list(full_dir / ("filler" + std::to_string(i) + ".txt"), rules);
    room -= rules;
  }
  const ChildReload full = reload_in_child(full_dir);

  const double real_per_line = (real.peak_mib - empty.peak_mib) * 1024 * 1024 / static_cast<double>(real.lines);
  const double synthetic_per_line = (synthetic.peak_mib - empty.peak_mib) * 1024 * 1024 / synthetic_rules;
  std::printf("one engine build per child process\n");
  print_child_row("one rule", empty);
  print_child_row("Strict level fixtures", real);
  print_child_row("synthetic rules, one list's bound", synthetic);
  print_child_row("fixtures + 7,000,000 synthetic rules", bloated);
  print_child_row("fixtures + fillers to the rule bound", full);
  std::printf("  peak per rule line: fixtures %.0f B, synthetic %.0f B   (bounds: %llu rules a list, %llu together)\n",
              real_per_line, synthetic_per_line, static_cast<unsigned long long>(ab::kMaxRulesPerList),
              static_cast<unsigned long long>(ab::kMaxRulesTotal));
  const bool within = bloated.peak_mib <= kBuildPeakLimitMib && full.peak_mib <= kBuildPeakLimitMib;
  std::printf("  peak with the 7,000,000-rule list %7.1f MiB   (limit %.0f MiB)  %s   "
              "[before: built in 61 s, peak 3841.9 MiB, 926.8 MiB kept]\n",
              bloated.peak_mib, kBuildPeakLimitMib, bloated.peak_mib <= kBuildPeakLimitMib ? "within" : "OVER");
  std::printf("  peak at the rule bound            %7.1f MiB   (limit %.0f MiB)  %s\n", full.peak_mib,
              kBuildPeakLimitMib, full.peak_mib <= kBuildPeakLimitMib ? "within" : "OVER");
  return within;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = fs::temp_directory_path() / ("quorvel-reload-bench-" + std::to_string(::getpid()));
  const bool only_bloated = argc > 1 && std::strcmp(argv[1], "--bloated") == 0;
  bloated_rows(base / "rows");
  fs::remove_all(base / "rows");
  if (only_bloated) {
    fs::remove_all(base);
    return 0;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const fs::path dir = base / "strict";
  fill_with_fixtures(dir);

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
  fs::remove_all(base);
  return 0;
}
