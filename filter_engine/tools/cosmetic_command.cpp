// quorvel-filters cosmetic: builds an engine from list files and prints the
// cosmetic resources of one page as JSON (sets as sorted arrays).
#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "list_files.h"
#include "subcommands.h"

namespace quorvel_filters {

using namespace filter_engine;

namespace {

nlohmann::ordered_json sorted(const std::unordered_set<std::string>& set) {
  std::vector<std::string> items(set.begin(), set.end());
  std::sort(items.begin(), items.end());
  return items;
}

}  // namespace

int run_cosmetic(std::span<char* const> args) {
  std::vector<std::optional<std::string>> opt;
  std::vector<std::string> paths;
  if (!parse_options(args, {"url"}, opt, paths) || !opt[0] || paths.empty()) {
    std::fprintf(stderr, "usage: quorvel-filters %s\n", kCosmeticUsage);
    return 2;
  }
  auto engine = build_engine_from_files(paths);
  if (!engine) return 1;
  const CosmeticResources r = engine->url_cosmetic_resources(*opt[0]);
  nlohmann::ordered_json out;
  out["hide_selectors"] = sorted(r.hide_selectors);
  out["procedural_actions"] = sorted(r.procedural_actions);
  out["exceptions"] = sorted(r.exceptions);
  out["injected_script"] = r.injected_script;
  out["generichide"] = r.generichide;
  // Rule texts and URLs are list or caller bytes, not always UTF-8: print
  // bad sequences as U+FFFD instead of failing.
  std::printf("%s\n", out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
  return 0;
}

}  // namespace quorvel_filters
