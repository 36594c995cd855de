// The cosmetic resources of one page: the selectors to hide, the procedural
// and action rules (JSON texts), the selectors excepted for the page, the
// script to inject and whether generic hiding is off. Gathered from the
// host-keyed cosmetic tables by the page host's entity and host hashes,
// plus the generic selectors unless generic hiding is off.
//
//   CosmeticResources r = hostname_cosmetic_resources(engine.data(), engine.resources(), "news.example.co.uk",
//                                                     /*generichide=*/false);
//   for (const auto& selector : r.hide_selectors) css += selector + ",";
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "filter_engine/engine_data.h"
#include "filter_engine/resource_storage.h"

namespace filter_engine {

struct CosmeticResources {
  std::unordered_set<std::string> hide_selectors;
  std::unordered_set<std::string> procedural_actions;
  std::unordered_set<std::string> exceptions;
  std::string injected_script;
  bool generichide = false;

  static CosmeticResources empty() { return {}; }
};

// Registrable domain, each longer dotted suffix, the host itself
// (a.b.c.d with domain c.d: c.d, b.c.d, a.b.c.d).
std::vector<std::uint64_t> cosmetic_host_hashes(std::string_view host, std::size_t domain_start);
// For the host without its public suffix: its last label, each longer
// suffix, the whole of it, then the public suffix (a.b.c.d with domain c.d:
// c, b.c, a.b.c, d). The names before the suffix come twice: as plain
// hashes (host rules for a bare name) and as entity keys (entity_key, for
// "name.*" rules); the public suffix only as a plain hash. Empty when the
// registrable domain has no ".".
std::vector<std::uint64_t> cosmetic_entity_hashes(std::string_view host, std::size_t domain_start);

// `host` is lower-case ASCII without a trailing "."; its registrable domain
// is looked up with the public-suffix list.
CosmeticResources hostname_cosmetic_resources(const EngineData& data, const ResourceStorage& resources,
                                              std::string_view host, bool generichide);

}  // namespace filter_engine
