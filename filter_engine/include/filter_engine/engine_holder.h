// Holds the current engine for threads that query it while a reload swaps
// in a new one. A query takes a reference-counted snapshot under a short
// shared lock and runs on it without any lock of the holder; a swap only
// replaces the pointer, and the old engine is freed when its last query
// ends.
//
//   FilterEngineHolder holder;                       // starts with an empty engine
//   holder.replace(std::make_shared<FilterEngine>(std::move(built.value())));
//   auto result = holder.check_network_request(*request);   // from any thread
#pragma once

#include <memory>
#include <shared_mutex>
#include <string_view>

#include "filter_engine/filter_engine.h"

namespace filter_engine {

class FilterEngineHolder {
 public:
  FilterEngineHolder();
  explicit FilterEngineHolder(std::shared_ptr<const FilterEngine> engine);

  std::shared_ptr<const FilterEngine> current() const;
  // Installs `engine` (null is ignored) and returns the one it replaced.
  std::shared_ptr<const FilterEngine> replace(std::shared_ptr<const FilterEngine> engine);

  NetworkCheckResult check_network_request(const FilterRequest& request) const;
  CosmeticResources url_cosmetic_resources(std::string_view page_url) const;

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const FilterEngine> engine_;
};

}  // namespace filter_engine
