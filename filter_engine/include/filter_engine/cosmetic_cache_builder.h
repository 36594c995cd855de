// Sorting of parsed cosmetic rules into the engine's cosmetic tables, and the
// writing of those tables (FlatCosmeticFilters) into the engine buffer.
//
// Generic rules go by selector into the simple class / id sets (".ad",
// "#main"), the complex class / id tables (".ad > img" under "ad") or the
// misc set ("div.ad"). Host rules go to the flat hide and inject-script lists
// or to the per-host record (unhide, uninject, procedural/action JSON and
// their exceptions), filed under every included host and, with the inverse
// kind, every excluded one. Rule texts are interned once and shared.
//
//   CosmeticCacheBuilder cosmetic(builder);
//   for (const auto& rule : set.cosmetic_filters) cosmetic.add(rule);
//   auto table = std::move(cosmetic).write();
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "filter_engine/cosmetic_filter.h"
#include "filter_engine/engine_builder.h"
#include "filter_engine/hash_index.h"

namespace filter_engine {

// Kinds of host-specific entry, as numbered in the stored tables.
enum class HostRuleKind : std::uint8_t {
  Hide = 0,
  Unhide = 1,
  InjectScript = 2,
  UninjectScript = 3,
  ProceduralOrAction = 4,
  ProceduralOrActionException = 5,
};

HostRuleKind inverse(HostRuleKind kind);

// The JSON text of a procedural or action rule:
// {"selector":[{"type":"css-selector","arg":"..."}],"action":{...}}
std::string procedural_action_json(const CosmeticFilter& rule);

class CosmeticCacheBuilder {
 public:
  explicit CosmeticCacheBuilder(EngineFlatBuilder& builder) : builder_(builder) {}

  // Files one rule; rules that cannot be stored are dropped silently.
  void add(const CosmeticFilter& rule);

  // Writes the tables and returns the FlatCosmeticFilters table.
  flatbuffers::Offset<fb::FlatCosmeticFilters> write() &&;

  // The state, for inspection before writing.
  const HashIndex& simple_class_rules() const { return simple_class_; }
  const HashIndex& simple_id_rules() const { return simple_id_; }
  const HashIndex& complex_class_rules() const { return complex_class_; }
  const HashIndex& complex_id_rules() const { return complex_id_; }
  const std::set<std::string>& misc_generic_selectors() const { return misc_generic_; }
  const std::vector<std::pair<std::uint64_t, StringRef>>& hostname_hide() const { return hide_; }
  const std::vector<std::pair<std::uint64_t, StringRef>>& hostname_inject_script() const { return inject_; }
  const std::unordered_map<std::uint64_t, HostnameRuleRefs>& hostname_rules() const { return host_rules_; }

 private:
  void add_generic(const CosmeticFilter& rule);
  void add_host_specific(const CosmeticFilter& rule);
  void file(std::uint64_t host, HostRuleKind kind, StringRef text);

  EngineFlatBuilder& builder_;
  HashIndex simple_class_;
  HashIndex simple_id_;
  HashIndex complex_class_;
  HashIndex complex_id_;
  std::vector<std::pair<std::uint64_t, StringRef>> hide_;
  std::vector<std::pair<std::uint64_t, StringRef>> inject_;
  std::set<std::string> misc_generic_;
  std::unordered_map<std::uint64_t, HostnameRuleRefs> host_rules_;
};

}  // namespace filter_engine
