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

}  // namespace quorvel_filters
