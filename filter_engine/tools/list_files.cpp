/*
 * Turns command-line arguments into a compiled engine for the subcommands. parse_options separates
 * `--name value` pairs from file paths. build_engine_from_files reads each path whole, adds its
 * split lines to one debug FilterSet and compiles it with optimization on.
 */
#include "list_files.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace quorvel_filters {

using namespace filter_engine;

// The first unreadable file ends the call, and nothing is compiled from the files read before it.
std::optional<FilterEngine> build_engine_from_files(const std::vector<std::string>& paths) {
  FilterSet set(/*debug=*/true);
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    const std::string content = text.str();
    set.add_filters(split_list_lines(content), ListParseOptions{});
  }
  auto built = FilterEngine::from_filter_set(std::move(set), /*optimize=*/true);
  if (!built) {
    std::fprintf(stderr, "build failed: %s\n", built.error().message.c_str());
    return std::nullopt;
  }
  return std::move(built.value());
}

bool parse_options(std::span<char* const> args, const std::vector<std::string>& names,
                   std::vector<std::optional<std::string>>& values, std::vector<std::string>& paths) {
  values.assign(names.size(), std::nullopt);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string arg = args[i];
    // Any argument not starting with "--" is a path, wherever it stands.
    if (arg.rfind("--", 0) != 0) {
      paths.push_back(arg);
      continue;
    }
    std::size_t k = 0;
    while (k < names.size() && "--" + names[k] != arg) ++k;
    if (k == names.size() || i + 1 == args.size()) {
      std::fprintf(stderr, k == names.size() ? "unknown option %s\n" : "%s needs a value\n", arg.c_str());
      return false;
    }
    // The next argument is the value even when it begins with "--". A repeated option keeps its
    // last value: "--url a --url b" gives "b".
    values[k] = args[++i];
  }
  return true;
}

}  // namespace quorvel_filters
