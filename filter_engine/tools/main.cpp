// quorvel-filters: command-line access to the filter-list engine, for
// looking at real lists. Usage: quorvel-filters <subcommand> [args...]
#include <cstdio>
#include <cstring>

#include "subcommands.h"

namespace quorvel_filters {
namespace {

constexpr Subcommand kSubcommands[] = {
    {"lint", "lint [--hosts] [--totals] <list-file>...", run_lint},
    {"dump", "dump [--no-optimize] [--summary] <list-file>...", run_dump},
    {"check", kCheckUsage, run_check},
    {"cosmetic", kCosmeticUsage, run_cosmetic},
};

int usage() {
  std::fprintf(stderr, "usage: quorvel-filters <subcommand> [args...]\n");
  for (const auto& s : kSubcommands) std::fprintf(stderr, "  %s\n", s.usage);
  return 2;
}

}  // namespace
}  // namespace quorvel_filters

int main(int argc, char** argv) {
  using namespace quorvel_filters;
  if (argc < 2) return usage();
  for (const auto& s : kSubcommands) {
    if (std::strcmp(argv[1], s.name) == 0) return s.run(std::span<char* const>(argv + 2, argc - 2));
  }
  std::fprintf(stderr, "unknown subcommand: %s\n", argv[1]);
  return usage();
}
