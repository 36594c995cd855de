// Reading list files into one FilterSet (raw lines kept), for the
// subcommands that build an engine from the command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "filter_engine/filter_engine.h"

namespace quorvel_filters {

// Nothing (after a message on stderr) when a file cannot be read or the
// build fails.
std::optional<filter_engine::FilterEngine> build_engine_from_files(const std::vector<std::string>& paths);

// Splits `--name value` options from the list-file paths; false (after a
// message on stderr) on an unknown option or a missing value.
bool parse_options(std::span<char* const> args, const std::vector<std::string>& names,
                   std::vector<std::optional<std::string>>& values, std::vector<std::string>& paths);

}  // namespace quorvel_filters
