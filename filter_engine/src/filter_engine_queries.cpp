// The two queries of a compiled engine.
#include "filter_engine/filter_engine.h"

namespace filter_engine {

NetworkCheckResult FilterEngine::check_network_request(const FilterRequest& request) const {
  return blocker_check(*blocker_, request, *resources_);
}

CosmeticResources FilterEngine::url_cosmetic_resources(std::string_view page_url) const {
  auto request = FilterRequest::create(page_url, page_url, "document");
  // An over-long page URL is not parsed (its host would read as ""), so it
  // must not be served the generic selectors a real page on no host gets.
  if (!request || request->over_long) return CosmeticResources::empty();
  const bool generichide = check_generic_hide(*blocker_, *request);
  return hostname_cosmetic_resources(*data_, *resources_, request->hostname, generichide);
}

}  // namespace filter_engine
