// quorvel-filters dump: compiles list files into one engine and prints each
// network bucket's keys with the rule texts filed under them (fused rules as
// their members joined by " <+> "), then size figures and the build time.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "filter_engine/engine_dump.h"
#include "filter_engine/filter_engine.h"
#include "subcommands.h"

namespace quorvel_filters {

using namespace filter_engine;

// Returns 2 when no list file is named, 1 when a file cannot be read or the build fails, and 0
// otherwise. The two flags may come anywhere among the paths. Every other argument, an unknown
// "--" flag included, is taken as a file path.
int run_dump(std::span<char* const> args) {
  bool optimize = true;
  bool summary = false;
  std::vector<const char*> paths;
  for (char* arg : args) {
    if (std::strcmp(arg, "--no-optimize") == 0)
      optimize = false;
    else if (std::strcmp(arg, "--summary") == 0)
      summary = true;
    else
      paths.push_back(arg);
  }
  if (paths.empty()) {
    std::fprintf(stderr, "usage: quorvel-filters dump [--no-optimize] [--summary] <list-file>...\n");
    return 2;
  }

  // The debug set keeps each rule's text, which the dump prints under the bucket keys.
  FilterSet set(/*debug=*/true);
  for (const char* path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", path);
      return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    const std::string content = text.str();
    set.add_filters(split_list_lines(content), ListParseOptions{});
  }
  // Counted before the set is moved into the build below, which takes it over.
  const std::size_t network_rules = set.network_filters.size();
  const std::size_t cosmetic_rules = set.cosmetic_filters.size();

  // Only the compile is timed, not the reading and parsing of the files above.
  const auto start = std::chrono::steady_clock::now();
  auto built = FilterEngine::from_filter_set(std::move(set), optimize);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!built) {
    std::fprintf(stderr, "build failed: %s\n", built.error().message.c_str());
    return 1;
  }
  const EngineData& data = built.value().data();
  std::string out = format_engine_dump(data);
  // --summary drops the per-bucket listing and keeps the dump from its "buffer bytes:" line to the
  // end.
  if (summary) out = out.substr(out.find("buffer bytes:"));
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::printf("parsed rules: %zu network, %zu cosmetic\n", network_rules, cosmetic_rules);
  std::printf("build time: %.1f ms\n", std::chrono::duration<double, std::milli>(elapsed).count());
  // Runs the verifier over the engine's serialized bytes and reports the result; it does not
  // change the exit status.
  std::printf("buffer verifies: %s\n", verify_engine_buffer(data.buffer().bytes()) ? "yes" : "no");
  return 0;
}

}  // namespace quorvel_filters
