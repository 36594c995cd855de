// The compiled filter engine: all network and cosmetic rules of a FilterSet
// in one read-only buffer, plus the state the network queries need (enabled
// tags, the compiled-regex cache behind its mutex) and the resource storage.
//
// A build either gives a whole engine or fails (the buffer would pass its
// size limit, memory ran out); on failure the caller keeps the engine it had.
//
//   FilterSet set(/*debug=*/true);
//   set.add_filters(lines, {});
//   auto built = FilterEngine::from_filter_set(std::move(set), /*optimize=*/true);
//   if (built) engine = std::move(built.value());
//   else log(built.error().message);
//   if (auto request = FilterRequest::create(url, referer, "script"))
//     bool blocked = engine.check_network_request(*request).matched;   // and no exception
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>

#include "filter_engine/blocker.h"
#include "filter_engine/cosmetic_resources.h"
#include "filter_engine/engine_builder.h"
#include "filter_engine/engine_data.h"
#include "filter_engine/filter_set.h"
#include "filter_engine/network_builder.h"
#include "filter_engine/network_lookup.h"
#include "filter_engine/regex_manager.h"
#include "filter_engine/request.h"
#include "filter_engine/resource_storage.h"

namespace filter_engine {

struct EngineBuildOptions {
  // Largest buffer a build may make (the format's own limit is 2 GiB).
  std::size_t buffer_size_limit = EngineFlatBuilder::kMaxBufferSize;
  // Clock of the compiled-regex cache.
  RegexManager::Clock clock = &std::chrono::steady_clock::now;
};

struct EngineBuildFailure {
  enum class Kind { BufferLimit, OutOfMemory, Internal };
  Kind kind = Kind::Internal;
  std::string message;
};

// What the network queries read and change: the engine data, the enabled
// tags (empty: no operation adds any; set them before checks start) and the
// regex cache, which locks itself only to find or store an entry.
struct BlockerState {
  BlockerState(std::shared_ptr<const EngineData> data, RegexManager::Clock clock)
      : data(std::move(data)), regex_manager(std::move(clock)) {}

  std::shared_ptr<const EngineData> data;
  TagSet enabled_tags;
  RegexManager regex_manager;
};

class EngineBuildResult;

class FilterEngine {
 public:
  // An engine without rules: blocks nothing, hides nothing.
  FilterEngine();

  static EngineBuildResult from_filter_set(FilterSet set, bool optimize, const EngineBuildOptions& options = {});

  const EngineData& data() const { return *data_; }
  const std::shared_ptr<const EngineData>& shared_data() const { return data_; }
  // The query state; its regex cache changes under its own mutex.
  BlockerState& blocker_state() const { return *blocker_; }
  const ResourceStorage& resources() const { return *resources_; }

  // Is the request blocked, excepted, redirected or rewritten. Safe to call
  // from several threads at once; the checks run in parallel, sharing the
  // compiled expressions.
  NetworkCheckResult check_network_request(const FilterRequest& request) const;
  // The cosmetic resources of a page; empty for a URL that does not parse.
  CosmeticResources url_cosmetic_resources(std::string_view page_url) const;

 private:
  FilterEngine(std::shared_ptr<const EngineData> data, const EngineBuildOptions& options);

  std::shared_ptr<const EngineData> data_;
  std::unique_ptr<BlockerState> blocker_;
  std::shared_ptr<const ResourceStorage> resources_;
};

class EngineBuildResult {
 public:
  EngineBuildResult(FilterEngine engine) : v_(std::move(engine)) {}          // NOLINT: implicit by design
  EngineBuildResult(EngineBuildFailure failure) : v_(std::move(failure)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  FilterEngine& value() { return std::get<0>(v_); }
  const EngineBuildFailure& error() const { return std::get<1>(v_); }

 private:
  std::variant<FilterEngine, EngineBuildFailure> v_;
};

// The buffer of a build, without the engine around it (the dump tool and
// tests look at it). Same failures as from_filter_set.
std::variant<AlignedBuffer, EngineBuildFailure> build_engine_buffer(FilterSet set, bool optimize,
                                                                    std::size_t buffer_size_limit);

}  // namespace filter_engine
