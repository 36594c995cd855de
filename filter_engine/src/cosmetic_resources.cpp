/*
 * Gathers everything cosmetic a page host needs from the engine's flat tables, with lookups keyed
 * on SeaHash values. cosmetic_host_hashes lists the host's own suffixes from its registrable
 * domain out to the full host; cosmetic_entity_hashes adds the host's names without the public
 * suffix, their entity keys and the suffix itself. hostname_cosmetic_resources does a first pass
 * over all of these hashes that collects hide selectors, scriptlets and procedural actions, and a
 * second pass that applies unhide, procedural exceptions and uninject entries, so an exception
 * cancels a rule whichever hash brought it. Generic selectors come last, and the scriptlet map is
 * resolved through resource storage.
 */
#include "filter_engine/cosmetic_resources.h"

#include <map>

#include "filter_engine/cosmetic_filter_utils.h"
#include "filter_engine/request.h"
#include "filter_engine/seahash.h"
#include "filter_engine/url_parser.h"

namespace filter_engine {
namespace {

using StringList = flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>;

// An absent optional string vector reads as null and is skipped, so callers need not check each
// field.
template <typename Fn>
void for_each_text(const StringList* list, Fn&& fn) {
  if (list == nullptr) return;
  for (const auto* s : *list) fn(s->string_view());
}

}  // namespace

// Hashes in order from the registrable domain outward, e.g. ("a.b.c.co.uk", 4) gives c.co.uk,
// b.c.co.uk, a.b.c.co.uk.
std::vector<std::uint64_t> cosmetic_host_hashes(std::string_view host, std::size_t domain_start) {
  std::vector<std::uint64_t> out;
  // An out-of-range start is treated as 0, i.e. the whole host counts as its domain.
  if (domain_start > host.size()) domain_start = 0;
  out.push_back(seahash(host.substr(domain_start)));
  // With fewer than two bytes before the domain no further label can be walked: start 0 gives only
  // the host, start 1 adds the full host after the suffix.
  if (domain_start < 2) {
    if (domain_start > 0) out.push_back(seahash(host));
    return out;
  }
  // host[domain_start - 1] is the dot before the domain itself.
  for (std::size_t i = domain_start - 1; i-- > 0;)
    if (host[i] == '.') out.push_back(seahash(host.substr(i + 1)));
  // The full host comes last; the backward walk above stops before byte 0, so it never adds the
  // host itself.
  out.push_back(seahash(host));
  return out;
}

// Returns nothing when entity_keys yields nothing (the test shows "localhost"); e.g.
// ("example.com", 0) gives seahash("example"), the entity key of "example", then seahash("com").
std::vector<std::uint64_t> cosmetic_entity_hashes(std::string_view host, std::size_t domain_start) {
  const std::vector<std::uint64_t> keys = entity_keys(host, domain_start);
  std::vector<std::uint64_t> out;
  if (keys.empty()) return out;
  // The names of the host without its public suffix as plain hashes too:
  // lists write host rules for a bare name ("ticketmaster##...") that have
  // always met the host's own name.
  const std::string_view domain = host.substr(domain_start);
  // The entity is the host up to the first dot of its registrable domain: for "a.b.c.co.uk" with
  // domain "c.co.uk" it is "a.b.c", and the suffix after that dot is "co.uk".
  const std::size_t dot = domain.find('.');
  const std::string_view entity = host.substr(0, domain_start + dot);
  // Room for one plain hash per entity key plus the full entity and the suffix; this assumes as
  // many keys as entity names.
  out.reserve(2 * keys.size() + 1);
  // Walks the entity from its end, pushing the shorter names first: for "a.b.c" this gives "c",
  // then "b.c", and the whole entity follows.
  for (std::size_t i = entity.size(); i-- > 0;)
    if (entity[i] == '.') out.push_back(seahash(entity.substr(i + 1)));
  out.push_back(seahash(entity));
  out.insert(out.end(), keys.begin(), keys.end());
  // The public suffix itself, as a host name: a rule for "co.uk" applies
  // under it. It is no entity key, so "google.*" stays off "blog.google".
  out.push_back(seahash(domain.substr(dot + 1)));
  return out;
}

CosmeticResources hostname_cosmetic_resources(const EngineData& data, const ResourceStorage& resources,
                                              std::string_view host, bool generichide) {
  const fb::FlatCosmeticFilters& tables = data.cosmetic_filters();
  const std::size_t domain_start = registrable_domain_start(host);
  // Entity hashes and host hashes are simply concatenated; every result is a set, a map or an OR
  // of bits, so a repeated hash or the order of the two parts does not change the outcome.
  std::vector<std::uint64_t> hashes = cosmetic_entity_hashes(host, domain_start);
  const std::vector<std::uint64_t> host_hashes = cosmetic_host_hashes(host, domain_start);
  hashes.insert(hashes.end(), host_hashes.begin(), host_hashes.end());

  CosmeticResources out;
  out.generichide = generichide;
  // Script text to the OR of the permission bits of every rule that injects it; ordered by text,
  // and handed to storage as a whole.
  std::map<std::string, std::uint8_t> scripts;

  const auto* hide_index = tables.hostname_hide_index();
  const auto* hide_values = tables.hostname_hide_values();
  const auto* inject_index = tables.hostname_inject_script_index();
  const auto* inject_values = tables.hostname_inject_script_values();
  const auto* rules_index = tables.hostname_index();
  const auto* rules_values = tables.hostname_values();

  for (std::uint64_t h : hashes) {
    // equal_key_range gives the run of positions whose index key equals h, and the values vector
    // is read at the same positions.
    for (std::uint32_t i : equal_key_range(hide_index, h)) out.hide_selectors.emplace(hide_values->Get(i)->string_view());
    for (std::uint32_t i : equal_key_range(inject_index, h)) {
      // Each stored inject text ends in two hex digits of the permission of the list it came from;
      // the remainder is the script text used as the map key.
      const auto [permission, script] = split_hex_byte(inject_values->Get(i)->string_view());
      auto [it, inserted] = scripts.try_emplace(std::string(script), permission);
      // The same text from lists with permissions 1 and 2 ends as one entry with 3.
      if (!inserted) it->second |= permission;
    }
    for (std::uint32_t i : equal_key_range(rules_index, h))
      for_each_text(rules_values->Get(i)->procedural_action(),
                    [&](std::string_view t) { out.procedural_actions.emplace(t); });
  }

  // A separate second pass, so exceptions remove entries that any hash, earlier or later in the
  // list, brought in during the first.
  for (std::uint64_t h : hashes) {
    for (std::uint32_t i : equal_key_range(rules_index, h)) {
      const fb::HostnameSpecificRules* rules = rules_values->Get(i);
      // Unhide both drops the selector and records it as an exception, which later also keeps the
      // generic selector of that text out.
      for_each_text(rules->unhide(), [&](std::string_view t) {
        std::string selector(t);
        out.hide_selectors.erase(selector);
        out.exceptions.insert(std::move(selector));
      });
      for_each_text(rules->procedural_action_exception(),
                    [&](std::string_view t) { out.procedural_actions.erase(std::string(t)); });
      for_each_text(rules->uninject_script(), [&](std::string_view t) {
        // An empty uninject text removes every scriptlet collected so far; all adds are done by
        // now, so it clears the page's whole set.
        if (t.empty())
          scripts.clear();
        else
          scripts.erase(std::string(t));
      });
    }
  }

  // With generichide only host-specific selectors remain; excepted generic selectors are skipped
  // in any case.
  if (!generichide) {
    for_each_text(tables.misc_generic_selectors(), [&](std::string_view t) {
      std::string selector(t);
      if (!out.exceptions.contains(selector)) out.hide_selectors.insert(std::move(selector));
    });
  }

  // Turns the collected text-to-permission map into the script text to inject; with an empty
  // storage this is empty.
  out.injected_script = resources.get_scriptlet_resources(scripts);
  return out;
}

}  // namespace filter_engine
