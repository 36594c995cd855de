// quorvel-filters check: builds an engine from list files and prints the
// network check of one request as JSON (keys matched, important, redirect,
// rewritten_url, exception, filter; absent texts as null).
#include <cstdio>

#include <nlohmann/json.hpp>

#include "filter_engine/request.h"
#include "list_files.h"
#include "subcommands.h"

namespace quorvel_filters {

using namespace filter_engine;

namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

int run_check(std::span<char* const> args) {
  std::vector<std::optional<std::string>> opt;
  std::vector<std::string> paths;
  if (!parse_options(args, {"url", "source", "type"}, opt, paths) || !opt[0] || paths.empty()) {
    std::fprintf(stderr, "usage: quorvel-filters %s\n", kCheckUsage);
    return 2;
  }
  auto engine = build_engine_from_files(paths);
  if (!engine) return 1;
  auto request = FilterRequest::create(*opt[0], opt[1].value_or(""), opt[2].value_or("other"));
  if (!request) {
    std::fprintf(stderr, "unusable URL: %s\n", opt[0]->c_str());
    return 1;
  }
  const NetworkCheckResult r = engine->check_network_request(*request);
  nlohmann::ordered_json out;
  out["matched"] = r.matched;
  out["important"] = r.important;
  out["redirect"] = optional_text(r.redirect);
  out["rewritten_url"] = optional_text(r.rewritten_url);
  out["exception"] = optional_text(r.exception);
  out["filter"] = optional_text(r.filter);
  // Rule texts and URLs are list or caller bytes, not always UTF-8: print
  // bad sequences as U+FFFD instead of failing.
  std::printf("%s\n", out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
  return 0;
}

}  // namespace quorvel_filters
