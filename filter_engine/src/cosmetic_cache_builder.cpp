/*
 * Collects parsed cosmetic rules into buckets and writes them out as one FlatCosmeticFilters
 * table. add sends generic single-selector rules to id or class key sets, to per-key lists of
 * longer selectors, or to a misc set. Host-specific rules are turned into a kind and a text and
 * filed under every include host or entity hash, with excluded hosts filed under the inverse kind.
 * Hide and inject entries gather in flat (host, text) vectors, and the other kinds gather in
 * per-host lists. write consumes the builder and turns every bucket into index and value vectors
 * that the table points at.
 */
#include "filter_engine/cosmetic_cache_builder.h"

#include <algorithm>

#include "filter_engine/cosmetic_filter_utils.h"
#include "filter_engine/seahash.h"

namespace filter_engine {
namespace {

// This is true only for a single plain CSS selector part, with no procedural operators.
bool is_one_css_part(const CosmeticFilter& rule) {
  return rule.selector.size() == 1 && rule.selector.front().kind == CosmeticFilterOperator::Kind::CssSelector;
}

}  // namespace

// Each kind maps to its exception counterpart and back. Excluded hosts are filed under this
// inverse. The final return only serves values outside the enum.
HostRuleKind inverse(HostRuleKind kind) {
  switch (kind) {
    case HostRuleKind::Hide: return HostRuleKind::Unhide;
    case HostRuleKind::Unhide: return HostRuleKind::Hide;
    case HostRuleKind::InjectScript: return HostRuleKind::UninjectScript;
    case HostRuleKind::UninjectScript: return HostRuleKind::InjectScript;
    case HostRuleKind::ProceduralOrAction: return HostRuleKind::ProceduralOrActionException;
    case HostRuleKind::ProceduralOrActionException: return HostRuleKind::ProceduralOrAction;
  }
  return kind;
}

// The output is a JSON object with a "selector" array of each part's to_json and an "action" field
// only when an action is set. One rule gives the same text whether it is filed as a rule or as an
// exception.
std::string procedural_action_json(const CosmeticFilter& rule) {
  std::string json = "{\"selector\":[";
  for (std::size_t i = 0; i < rule.selector.size(); ++i) {
    if (i > 0) json.push_back(',');
    json += to_json(rule.selector[i]);
  }
  json.push_back(']');
  if (rule.action) {
    json += ",\"action\":";
    json += to_json(*rule.action);
  }
  json.push_back('}');
  return json;
}

void CosmeticCacheBuilder::add(const CosmeticFilter& rule) {
  if (rule.selector.empty()) return;  // the parser never makes one
  if (rule.is_generic())
    add_generic(rule);
  else
    add_host_specific(rule);
}

void CosmeticCacheBuilder::add_generic(const CosmeticFilter& rule) {
  if (!is_one_css_part(rule)) return;  // generic procedural rules are not stored
  const std::string& selector = rule.selector_text();
  if (selector.empty()) return;
  const char lead = selector.front();
  // Selectors that start with '#' or '.' are keyed by the name in selector_key without its sigil.
  // A missing key, or one that is only the sigil, drops the rule.
  if (lead == '#' || lead == '.') {
    auto key = selector_key(selector);
    if (!key || key->size() < 2) return;
    std::string name = key->substr(1);
    const bool simple = *key == selector;
    // When the selector is its own key, only the name is stored. Otherwise the full selector is
    // appended to the list under the name, when insert returns a list.
    if (lead == '#') {
      if (simple)
        simple_id_.insert_key(std::move(name), false);
      else if (auto* list = complex_id_.insert(std::move(name), {}))
        list->push_back(selector);
    } else {
      if (simple)
        simple_class_.insert_key(std::move(name), false);
      else if (auto* list = complex_class_.insert(std::move(name), {}))
        list->push_back(selector);
    }
    return;
  }
  // Every other generic selector, such as one that starts with a tag or attribute, goes to the
  // misc set.
  misc_generic_.insert(selector);
}

void CosmeticCacheBuilder::add_host_specific(const CosmeticFilter& rule) {
  // A rule for every host but some is also a generic rule.
  if (auto generic = rule.generic_copy()) add_generic(*generic);

  HostRuleKind kind;
  std::string text;
  std::string inverse_text;
  if (rule.is_scriptlet()) {
    // Scriptlets with an action or more than one part are not stored.
    if (rule.action || !is_one_css_part(rule)) return;
    const std::string& script = rule.selector_text();
    kind = rule.is_exception() ? HostRuleKind::UninjectScript : HostRuleKind::InjectScript;
    // The permission byte is appended in hex. Inject entries store the script with the permission
    // and uninject entries store the bare script. The inverse texts are swapped, so each kind
    // keeps its own form when excluded hosts flip the kind.
    const std::string with_permission = append_hex_byte(script, rule.permission);
    text = kind == HostRuleKind::InjectScript ? with_permission : script;
    inverse_text = kind == HostRuleKind::InjectScript ? script : with_permission;
  } else if (rule.action || !is_one_css_part(rule)) {
    kind = rule.is_exception() ? HostRuleKind::ProceduralOrActionException : HostRuleKind::ProceduralOrAction;
    text = procedural_action_json(rule);
    inverse_text = text;
  } else {
    kind = rule.is_exception() ? HostRuleKind::Unhide : HostRuleKind::Hide;
    text = rule.selector_text();
    inverse_text = text;
  }

  // Each text is interned on its first host only, once, so a rule without hosts interns nothing
  // and all its hosts share one reference.
  std::optional<StringRef> ref, inverse_ref;
  auto file_all = [&](const std::optional<std::vector<std::uint64_t>>& hosts, HostRuleKind k, const std::string& t,
                      std::optional<StringRef>& r) {
    if (!hosts) return;
    for (std::uint64_t host : *hosts) {
      if (!r) r = builder_.intern_string(t);
      file(host, k, *r);
    }
  };
  // Entities are filed under their entity keys, which a page host's entity
  // part meets and its public suffix does not.
  auto as_entity_keys = [](const std::optional<std::vector<std::uint64_t>>& names) {
    std::optional<std::vector<std::uint64_t>> keys;
    if (!names) return keys;
    keys.emplace();
    keys->reserve(names->size());
    for (std::uint64_t h : *names) keys->push_back(entity_key(h));
    return keys;
  };
  file_all(rule.include_hostnames, kind, text, ref);
  file_all(as_entity_keys(rule.include_entities), kind, text, ref);
  file_all(rule.exclude_hostnames, inverse(kind), inverse_text, inverse_ref);
  file_all(as_entity_keys(rule.exclude_entities), inverse(kind), inverse_text, inverse_ref);
}

// Hide and inject entries go to flat vectors that are sorted by host at write time. The four other
// kinds go straight into per-host lists.
void CosmeticCacheBuilder::file(std::uint64_t host, HostRuleKind kind, StringRef text) {
  switch (kind) {
    case HostRuleKind::Hide: hide_.emplace_back(host, text); return;
    case HostRuleKind::InjectScript: inject_.emplace_back(host, text); return;
    case HostRuleKind::Unhide: host_rules_[host].unhide.push_back(text); return;
    case HostRuleKind::UninjectScript: host_rules_[host].uninject_script.push_back(text); return;
    case HostRuleKind::ProceduralOrAction: host_rules_[host].procedural_action.push_back(text); return;
    case HostRuleKind::ProceduralOrActionException:
      host_rules_[host].procedural_action_exception.push_back(text);
      return;
  }
}

// The && qualifier means write consumes the builder; the complex maps and host lists are moved
// out.
flatbuffers::Offset<fb::FlatCosmeticFilters> CosmeticCacheBuilder::write() && {
  auto& fbb = builder_.fbb();
  auto [complex_class_index, complex_class_values] = builder_.write_hash_index(std::move(complex_class_));
  auto [complex_id_index, complex_id_values] = builder_.write_hash_index(std::move(complex_id_));

  auto write_flat = [&](std::vector<std::pair<std::uint64_t, StringRef>>& pairs) {
    // stable_sort orders entries by host hash but keeps one host's entries in the order they were
    // filed.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::uint64_t> hashes;
    std::vector<StringRef> refs;
    hashes.reserve(pairs.size());
    refs.reserve(pairs.size());
    for (const auto& [hash, ref] : pairs) {
      hashes.push_back(hash);
      refs.push_back(ref);
    }
    // The hash index and the reference values are written as parallel vectors, so position i of
    // each belongs to the same entry.
    auto index = fbb.CreateVector(hashes);
    auto values = builder_.write_string_refs(refs);
    return std::make_pair(index, values);
  };
  auto [hide_index, hide_values] = write_flat(hide_);
  auto [inject_index, inject_values] = write_flat(inject_);
  auto [host_index, host_values] = builder_.write_hostname_rules(std::move(host_rules_));
  auto simple_class = builder_.write_strings(simple_class_.take_slots());
  auto simple_id = builder_.write_strings(simple_id_.take_slots());
  auto misc = builder_.write_sorted_strings(misc_generic_);
  auto table = fb::CreateFlatCosmeticFilters(fbb, simple_class, simple_id, misc, complex_class_index,
                                             complex_class_values, complex_id_index, complex_id_values, hide_index,
                                             hide_values, inject_index, inject_values, host_index, host_values);
  builder_.check_size();
  return table;
}

}  // namespace filter_engine
