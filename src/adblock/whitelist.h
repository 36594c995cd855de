// The user's domain whitelist: "whitelist.json" (a JSON array of texts in
// the order they were added) in the ad-block folder, and the exception
// rules the engine reads from it. Only valid host names become rules: an
// entry is turned into its ASCII (IDNA) form and must then be a host name
// of letters, digits and hyphens in labels of 1 to 63 characters.
//
//   auto hosts = whitelist_rule_hosts(read_whitelist_file(folder / kWhitelistFile));
//   auto entry = normalize_whitelist_domain("  Example.COM ");   // "example.com"
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quorvel::adblock {

inline constexpr const char* kWhitelistFile = "whitelist.json";

// The list in the file; empty when it is missing, unreadable, not UTF-8 or
// not a JSON array. Of an array, the strings are the list and any other
// element is left out. A file that does not read in full (damaged, edited
// by hand) is kept as "whitelist.json.unreadable" beside it, with a warning,
// before the next save can replace it with the entries that did read.
std::vector<std::string> read_whitelist_file(const std::filesystem::path& path);
// The file's text: pretty JSON with a two-space indent, "[]" when empty.
std::string whitelist_json(const std::vector<std::string>& entries);

// The ASCII form of a host name, or "Invalid domain: <text>".
Result<std::string> host_name_ascii(std::string_view domain);

// An added domain as it is stored: lower case, white space trimmed, a
// final "." dropped; fails when it is no valid host name.
Result<std::string> normalize_whitelist_domain(std::string_view domain);

// The ASCII forms of the valid entries, in order and without repeats; an
// invalid entry (written into the file by hand) is left out with a warning.
std::vector<std::string> whitelist_rule_hosts(const std::vector<std::string>& entries);

}  // namespace quorvel::adblock
