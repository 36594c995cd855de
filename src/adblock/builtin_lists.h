// The two list files the program carries inside itself: a small list of the
// worst ad, tracking and mining hosts, so that blocking works before any
// list was downloaded, and the rules that keep browsers from resolving
// names over DNS-over-HTTPS behind the blocker's back. Both file names
// begin with "_", which keeps them out of the test for downloaded lists.
//
//   write(lists_dir / kEmbeddedMinimalListFile, kEmbeddedMinimalList);
#pragma once

#include <string_view>

namespace quorvel::adblock {

inline constexpr const char* kEmbeddedMinimalListFile = "_embedded_minimal.txt";
inline constexpr const char* kBuiltinDohRulesFile = "_builtin_doh_rules.txt";

// 92 lines ended by CR LF: a header, then eleven groups of host rules and
// generic element-hiding rules.
extern const std::string_view kEmbeddedMinimalList;
// 19 lines ended by LF: two comments, then 17 "$xmlhttprequest,important"
// rules for 16 public resolvers.
extern const std::string_view kBuiltinDohRules;

}  // namespace quorvel::adblock
