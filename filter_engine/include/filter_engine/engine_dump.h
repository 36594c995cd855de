// A readable listing of a compiled engine: for each network bucket, each
// token key and the rule texts filed under it, then size figures. Used by
// `quorvel-filters dump` and by tests that check where rules were placed.
//
//   for (const DumpEntry& e : dump_network_rules(engine.data())) ...
//   std::cout << format_engine_dump(engine.data());
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filter_engine/engine_data.h"

namespace filter_engine {

struct DumpEntry {
  std::uint8_t bucket = 0;
  std::uint32_t key = 0;
  std::string rule;  // raw line, or "<no raw line>" when it was not kept
  std::uint32_t mask = 0;
  std::vector<std::string> patterns;
  bool operator==(const DumpEntry&) const = default;
};

// Every (bucket, key, rule) entry in stored order.
std::vector<DumpEntry> dump_network_rules(const EngineData& data);

struct EngineSizes {
  std::size_t buffer_bytes = 0;
  std::size_t bucket_entries[8] = {};
  std::size_t distinct_rule_tables = 0;
  std::size_t unique_domains = 0;
  std::size_t simple_class_slots = 0, simple_id_slots = 0;
  std::size_t complex_class_slots = 0, complex_id_slots = 0;
  std::size_t misc_generic_selectors = 0;
  std::size_t hostname_hide_entries = 0, hostname_inject_script_entries = 0, hostname_records = 0;
};

EngineSizes engine_sizes(const EngineData& data);

// Buckets, keys (hexadecimal) and rule texts, then the size figures.
std::string format_engine_dump(const EngineData& data);

}  // namespace filter_engine
