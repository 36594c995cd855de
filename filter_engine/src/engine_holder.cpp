/*
 * Keeps the current filter engine behind a shared mutex so threads can query it while another
 * swaps it. Queries copy the pointer under a shared lock and run on that copy unlocked; replace
 * swaps under an exclusive lock and returns the old engine.
 */
#include "filter_engine/engine_holder.h"

#include <mutex>

namespace filter_engine {

FilterEngineHolder::FilterEngineHolder() : engine_(std::make_shared<const FilterEngine>()) {}

FilterEngineHolder::FilterEngineHolder(std::shared_ptr<const FilterEngine> engine)
    : engine_(engine ? std::move(engine) : std::make_shared<const FilterEngine>()) {}

std::shared_ptr<const FilterEngine> FilterEngineHolder::current() const {
  std::shared_lock lock(mutex_);
  return engine_;
}

std::shared_ptr<const FilterEngine> FilterEngineHolder::replace(std::shared_ptr<const FilterEngine> engine) {
  // A null engine is ignored: the current one stays and null comes back.
  if (!engine) return nullptr;
  std::unique_lock lock(mutex_);
  engine_.swap(engine);
  return engine;  // freed by the caller, outside the lock
}

NetworkCheckResult FilterEngineHolder::check_network_request(const FilterRequest& request) const {
  return current()->check_network_request(request);
}

CosmeticResources FilterEngineHolder::url_cosmetic_resources(std::string_view page_url) const {
  return current()->url_cosmetic_resources(page_url);
}

}  // namespace filter_engine
