// Subcommands of the quorvel-filters tool. Each lives in its own file and
// has one line in the table in main.cpp.
#pragma once

#include <span>

namespace quorvel_filters {

// Arguments after the subcommand name. Returns the process exit status.
using SubcommandFn = int (*)(std::span<char* const> args);

struct Subcommand {
  const char* name;
  const char* usage;
  SubcommandFn run;
};

int run_lint(std::span<char* const> args);
int run_dump(std::span<char* const> args);
int run_check(std::span<char* const> args);
int run_cosmetic(std::span<char* const> args);

inline constexpr const char* kCheckUsage = "check --url <url> [--source <url>] [--type <type>] <list-file>...";
inline constexpr const char* kCosmeticUsage = "cosmetic --url <page-url> <list-file>...";

}  // namespace quorvel_filters
