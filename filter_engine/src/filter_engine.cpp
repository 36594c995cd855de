/*
 * Compiles a parsed filter set into one flat buffer and loads it as a queryable engine.
 * build_engine_buffer writes the network rules bucket by bucket, then the cosmetic table, and
 * turns each kind of exception into an EngineBuildFailure. from_filter_set and the default
 * constructor then wrap the buffer in EngineData and a BlockerState that shares it.
 */
#include "filter_engine/filter_engine.h"

#include <new>

#include "filter_engine/cosmetic_cache_builder.h"
#include "filter_engine/flatbuffers_assert.h"

namespace filter_engine {

std::variant<AlignedBuffer, EngineBuildFailure> build_engine_buffer(FilterSet set, bool optimize,
                                                                    std::size_t buffer_size_limit) {
  try {
    // A stored rule takes some 75 to 85 bytes of buffer; starting a little
    // below that costs at most one doubling at the end.
    constexpr std::size_t kBytesPerRule = 64;
    // The first size estimate is 64 bytes per rule, so a set of 1000 network and 500 cosmetic
    // rules starts the builder at 96,000 bytes.
    EngineFlatBuilder builder(buffer_size_limit,
                              kBytesPerRule * (set.network_filters.size() + set.cosmetic_filters.size()));
    NetworkBuckets buckets = place_network_filters(std::move(set.network_filters));
    std::vector<flatbuffers::Offset<fb::NetworkFilterList>> lists;
    lists.reserve(kBucketCount);
    for (std::size_t i = 0; i < kBucketCount; ++i) {
      lists.push_back(build_network_filter_list(std::move(buckets[i]), bucket_optimized(i, optimize), builder));
      // The bucket was moved from; assigning it empty makes sure nothing of it is still held while
      // later buckets are built.
      buckets[i] = {};
    }
    auto network_rules = builder.fbb().CreateVector(lists);

    CosmeticCacheBuilder cosmetic(builder);
    for (const auto& rule : set.cosmetic_filters) cosmetic.add(rule);
    // Cleared once added, so the parsed cosmetic rules are not held while the table is written.
    set.cosmetic_filters.clear();
    auto cosmetic_table = std::move(cosmetic).write();

    return builder.finish(network_rules, cosmetic_table);
  } catch (const BufferLimitExceeded& e) {
    return EngineBuildFailure{EngineBuildFailure::Kind::BufferLimit, e.what()};
  } catch (const FlatBuffersAssertion& e) {
    // The format's own 2 GiB limit is the one check a list can reach.
    return EngineBuildFailure{EngineBuildFailure::Kind::BufferLimit, e.what()};
  } catch (const std::bad_alloc&) {
    return EngineBuildFailure{EngineBuildFailure::Kind::OutOfMemory, "out of memory while building the engine"};
  } catch (const std::exception& e) {
    return EngineBuildFailure{EngineBuildFailure::Kind::Internal, e.what()};
  }
}

FilterEngine::FilterEngine(std::shared_ptr<const EngineData> data, const EngineBuildOptions& options)
    : data_(std::move(data)),
      blocker_(std::make_unique<BlockerState>(data_, options.clock)),
      resources_(ResourceStorage::empty()) {}

FilterEngine::FilterEngine() {
  auto built = build_engine_buffer(FilterSet(false), false, EngineFlatBuilder::kMaxBufferSize);
  // An empty build needs a few hundred bytes; failing it means the process
  // is out of memory.
  if (built.index() != 0) throw std::bad_alloc();
  data_ = EngineData::create(std::move(std::get<0>(built)));
  // The default engine reads time from the steady clock, where from_filter_set takes the clock
  // from its options.
  blocker_ = std::make_unique<BlockerState>(data_, &std::chrono::steady_clock::now);
  resources_ = ResourceStorage::empty();
}

EngineBuildResult FilterEngine::from_filter_set(FilterSet set, bool optimize, const EngineBuildOptions& options) {
  auto built = build_engine_buffer(std::move(set), optimize, options.buffer_size_limit);
  // A build failure is passed on as it is; loading the buffer into EngineData can still run short
  // of memory, and that is reported the same way.
  if (built.index() != 0) return std::get<1>(std::move(built));
  try {
    return FilterEngine(EngineData::create(std::move(std::get<0>(built))), options);
  } catch (const std::bad_alloc&) {
    return EngineBuildFailure{EngineBuildFailure::Kind::OutOfMemory, "out of memory while loading the engine"};
  }
}

}  // namespace filter_engine
