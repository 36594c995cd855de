// "lint": parses list files and prints, per line, its kind and the parse
// result or rejection reason, then totals per file.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <variant>

#include "filter_engine/filter_set.h"
#include "subcommands.h"

namespace quorvel_filters {
namespace {

using namespace filter_engine;

// One-line summary of a network rule. The mask is always there, as eight or more hex digits; other
// fields appear only when the rule sets them. Of the pattern only the first text is shown, and
// domain lists appear as their sizes, e.g. "mask=0x0000001f host=ads.example domains=2".
std::string describe(const NetworkFilter& f) {
  std::string s = "mask=0x";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", f.mask);
  s += buf;
  if (f.hostname) s += " host=" + *f.hostname;
  if (!f.pattern.is_empty()) s += " pattern=" + f.pattern.texts.front();
  if (f.option_value) s += " value=" + *f.option_value;
  if (f.include_domains) s += " domains=" + std::to_string(f.include_domains->size());
  if (f.exclude_domains) s += " not-domains=" + std::to_string(f.exclude_domains->size());
  if (f.tag) s += " tag=" + *f.tag;
  return s;
}

// Scriptlets and plain rules both print selector_text, told apart by the prefix. The action is
// printed in its JSON form.
std::string describe(const CosmeticFilter& f) {
  std::string s = f.is_scriptlet() ? "scriptlet=" : "selector=";
  s += f.selector_text();
  if (f.action) s += " action=" + to_json(*f.action);
  if (f.is_exception()) s += " exception";
  if (f.is_generic()) s += " generic";
  return s;
}

// Reads the file whole and parses every line on its own. Unless totals_only, it prints one
// tab-separated line per input line: the 1-based number, the kind and a description or rejection
// reason. It then prints the path, any title and expiry found in the list's header comments, the
// counts, and a tally of reasons. Returns 1 only when the file cannot be opened.
int lint_file(const char* path, const ListParseOptions& options, bool totals_only) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  const auto lines = split_list_lines(text);

  std::size_t network = 0, cosmetic = 0, empty = 0, skipped = 0, rejected = 0;
  std::map<std::string, std::size_t> reasons;
  FilterListMetadata metadata;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Every line also goes to the metadata parser, so header comments such as the title are picked
    // up while the same line is parsed as a rule.
    parse_list_metadata_line(metadata, lines[i]);
    const ParsedLine parsed = parse_filter(lines[i], true, options);
    std::string kind, result;
    if (const auto* n = std::get_if<NetworkFilter>(&parsed)) {
      ++network;
      kind = "network";
      result = describe(*n);
    } else if (const auto* c = std::get_if<CosmeticFilter>(&parsed)) {
      ++cosmetic;
      kind = "cosmetic";
      result = describe(*c);
    } else {
      const auto& r = std::get<FilterLineRejection>(parsed);
      // Empty and skipped lines are counted but get no result text and never enter the reason
      // tally.
      if (r.kind == FilterLineRejection::Kind::EmptyLine) {
        ++empty;
        kind = "empty";
      } else if (r.kind == FilterLineRejection::Kind::Skipped) {
        ++skipped;
        kind = "skipped";
      } else {
        ++rejected;
        kind = "rejected";
        result = rejection_name(r);
        // The map keeps reasons sorted by name for the summary, with repeats counted under one
        // entry.
        ++reasons[result];
      }
    }
    if (!totals_only) std::printf("%zu\t%s\t%s\n", i + 1, kind.c_str(), result.c_str());
  }
  // The summary follows the per-line output, so with --totals it is all that is printed for the
  // file.
  std::printf("== %s\n", path);
  if (metadata.title) std::printf("title: %s\n", metadata.title->c_str());
  if (metadata.expires) {
    std::printf("expires: %u %s\n", metadata.expires->amount,
                metadata.expires->unit == ListExpiry::Unit::Days ? "days" : "hours");
  }
  std::printf("lines %zu, network %zu, cosmetic %zu, skipped %zu, empty %zu, rejected %zu\n", lines.size(),
              network, cosmetic, skipped, empty, rejected);
  for (const auto& [reason, count] : reasons) std::printf("  %-45s %zu\n", reason.c_str(), count);
  return 0;
}

}  // namespace

// Each file is linted as soon as it is reached, so a flag affects only the files named after it:
// "a.txt --hosts b.txt" reads only b.txt as a hosts file. Each file's status is ORed in, so one
// unreadable file makes the exit status 1 while the rest are still linted. No file at all gives 2
// and the usage line.
int run_lint(std::span<char* const> args) {
  ListParseOptions options;
  bool totals_only = false;
  int files = 0, status = 0;
  for (char* a : args) {
    if (std::strcmp(a, "--hosts") == 0) {
      options.list_format = ListFormat::HostsFile;
    } else if (std::strcmp(a, "--totals") == 0) {
      totals_only = true;
    } else {
      ++files;
      status |= lint_file(a, options, totals_only);
    }
  }
  if (files == 0) {
    std::fprintf(stderr, "usage: quorvel-filters lint [--hosts] [--totals] <list-file>...\n");
    return 2;
  }
  return status;
}

}  // namespace quorvel_filters
