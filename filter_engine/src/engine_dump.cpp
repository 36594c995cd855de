/*
 * Produces a readable listing of a built engine: dump_network_rules flattens each bucket's key and
 * rule entries in stored order, engine_sizes counts entries and table sizes, and
 * format_engine_dump prints the listing grouped by bucket and key followed by those counts. All
 * three only read EngineData.
 */
#include "filter_engine/engine_dump.h"

#include <cstdio>
#include <unordered_set>

#include "filter_engine/network_builder.h"

namespace filter_engine {

// One DumpEntry per index entry, in bucket then key order, so a rule stored under several keys is
// listed once per key; a rule without raw_line shows a placeholder.
std::vector<DumpEntry> dump_network_rules(const EngineData& data) {
  std::vector<DumpEntry> out;
  const auto* buckets = data.root().network_rules();
  for (flatbuffers::uoffset_t b = 0; b < buckets->size(); ++b) {
    const auto* list = buckets->Get(b);
    const auto* keys = list->filter_map_index();
    const auto* rules = list->filter_map_values();
    for (flatbuffers::uoffset_t i = 0; i < keys->size(); ++i) {
      const auto* rule = rules->Get(i);
      DumpEntry entry;
      entry.bucket = static_cast<std::uint8_t>(b);
      entry.key = keys->Get(i);
      entry.rule = rule->raw_line() ? rule->raw_line()->str() : "<no raw line>";
      entry.mask = rule->mask();
      if (rule->patterns())
        for (const auto* p : *rule->patterns()) entry.patterns.push_back(p->str());
      out.push_back(std::move(entry));
    }
  }
  return out;
}

EngineSizes engine_sizes(const EngineData& data) {
  EngineSizes s;
  s.buffer_bytes = data.buffer().size();
  // Rule tables are counted by address, so a table referenced from several entries or buckets
  // counts once.
  std::unordered_set<const void*> tables;
  const auto* buckets = data.root().network_rules();
  // Only the first eight buckets fill bucket_entries.
  for (flatbuffers::uoffset_t b = 0; b < buckets->size() && b < 8; ++b) {
    const auto* rules = buckets->Get(b)->filter_map_values();
    s.bucket_entries[b] = rules->size();
    for (const auto* rule : *rules) tables.insert(rule);
  }
  s.distinct_rule_tables = tables.size();
  s.unique_domains = data.root().unique_domains_hashes()->size();
  const auto& c = data.cosmetic_filters();
  s.simple_class_slots = c.simple_class_rules()->size();
  s.simple_id_slots = c.simple_id_rules()->size();
  s.complex_class_slots = c.complex_class_rules_index()->size();
  s.complex_id_slots = c.complex_id_rules_index()->size();
  s.misc_generic_selectors = c.misc_generic_selectors()->size();
  s.hostname_hide_entries = c.hostname_hide_index()->size();
  s.hostname_inject_script_entries = c.hostname_inject_script_index()->size();
  s.hostname_records = c.hostname_index()->size();
  return s;
}

std::string format_engine_dump(const EngineData& data) {
  std::string out;
  char line[160];
  int current_bucket = -1;
  bool have_key = false;
  std::uint32_t current_key = 0;
  for (const auto& entry : dump_network_rules(data)) {
    // Entries arrive grouped by bucket and sorted by key, so a header is printed only when either
    // changes; have_key is cleared per bucket so a key repeated in the next bucket still gets its
    // header.
    if (entry.bucket != current_bucket) {
      current_bucket = entry.bucket;
      have_key = false;
      std::snprintf(line, sizeof line, "bucket %u %s\n", entry.bucket,
                    bucket_name(static_cast<NetworkBucket>(entry.bucket)));
      out += line;
    }
    if (!have_key || entry.key != current_key) {
      current_key = entry.key;
      have_key = true;
      // Keys print as eight hex digits, for example 0000abcd.
      std::snprintf(line, sizeof line, "  key %08x\n", entry.key);
      out += line;
    }
    // Rule text is appended directly rather than through the 160-byte line, so snprintf never cuts
    // a long rule.
    out += "    " + entry.rule + "\n";
  }
  const EngineSizes s = engine_sizes(data);
  std::snprintf(line, sizeof line, "buffer bytes: %zu\n", s.buffer_bytes);
  out += line;
  for (std::size_t b = 0; b < kBucketCount; ++b) {
    std::snprintf(line, sizeof line, "bucket %zu %s entries: %zu\n", b, bucket_name(static_cast<NetworkBucket>(b)),
                  s.bucket_entries[b]);
    out += line;
  }
  std::snprintf(line, sizeof line, "stored rule tables: %zu\nunique domains: %zu\n", s.distinct_rule_tables,
                s.unique_domains);
  out += line;
  std::snprintf(line, sizeof line, "class slots: %zu simple, %zu complex; id slots: %zu simple, %zu complex\n",
                s.simple_class_slots, s.complex_class_slots, s.simple_id_slots, s.complex_id_slots);
  out += line;
  std::snprintf(line, sizeof line, "misc generic selectors: %zu\n", s.misc_generic_selectors);
  out += line;
  std::snprintf(line, sizeof line, "host hide entries: %zu; host script entries: %zu; host records: %zu\n",
                s.hostname_hide_entries, s.hostname_inject_script_entries, s.hostname_records);
  out += line;
  return out;
}

}  // namespace filter_engine
