// The state of one engine build and the writers that put its parts into the
// FlatBuffers buffer: network rules, the distinct domain hashes they refer to,
// interned strings shared by the cosmetic tables, and the finish step that
// yields the aligned engine bytes.
//
//   EngineFlatBuilder builder;
//   auto filter = builder.write_network_filter(rule);
//   auto bucket = builder.write_index_pairs({{key, filter}});
//   ...
//   AlignedBuffer bytes = builder.finish(buckets, cosmetic);
//
// A writer that would take the buffer past its size limit (2 GiB, the format's
// limit, unless set lower) throws `BufferLimitExceeded`; FlatBuffers' own
// checks throw `FlatBuffersAssertion`. `FilterEngine::from_filter_set` turns
// both into a failed build.
#pragma once

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "filter_engine/aligned_buffer.h"
#include "filter_engine/fb_network_filter_generated.h"
#include "filter_engine/hash_index.h"

namespace filter_engine {

struct NetworkFilter;

class BufferLimitExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Index into the builder's interned strings, or kEmptyStringRef for "".
using StringRef = std::uint32_t;
inline constexpr StringRef kEmptyStringRef = 0xFFFFFFFFu;

// The four per-host lists of a HostnameSpecificRules table.
struct HostnameRuleRefs {
  std::vector<StringRef> unhide;
  std::vector<StringRef> uninject_script;
  std::vector<StringRef> procedural_action;
  std::vector<StringRef> procedural_action_exception;
};

using StringVectorOffset = flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>>;
using NetworkFilterOffset = flatbuffers::Offset<fb::FlatNetworkFilter>;
// (token key, stored filter) pairs of one bucket.
using IndexPairs = std::vector<std::pair<std::uint32_t, NetworkFilterOffset>>;

class EngineFlatBuilder {
 public:
  static constexpr std::size_t kMaxBufferSize = FLATBUFFERS_MAX_BUFFER_SIZE;

  // `expected_size`: what the buffer is expected to grow to. The builder
  // starts there, so that a large build does not copy its whole buffer
  // each time it doubles (the memory is only touched as it is written).
  explicit EngineFlatBuilder(std::size_t size_limit = kMaxBufferSize, std::size_t expected_size = 1024);

  flatbuffers::FlatBufferBuilder& fbb() { return fbb_; }

  // Position of a domain hash in unique_domains_hashes (first use appends).
  std::uint32_t domain_index(std::uint64_t hash);
  const std::vector<std::uint64_t>& unique_domains_hashes() const { return unique_domains_; }

  // Writes a text once and returns its index; the same text again gives the
  // same index.
  StringRef intern_string(std::string_view text);
  flatbuffers::Offset<flatbuffers::String> string_at(StringRef ref);
  // The shared empty string, written once.
  flatbuffers::Offset<flatbuffers::String> empty_string();

  NetworkFilterOffset write_network_filter(const NetworkFilter& filter);
  // Sorts the pairs by key (stable) and writes one NetworkFilterList.
  flatbuffers::Offset<fb::NetworkFilterList> write_index_pairs(IndexPairs pairs);

  StringVectorOffset write_string_refs(const std::vector<StringRef>& refs);
  StringVectorOffset write_strings(const std::vector<std::string>& texts);
  StringVectorOffset write_sorted_strings(const std::set<std::string>& texts);
  // Map form: key slots (free slots as "") and one StringVector per slot.
  std::pair<StringVectorOffset, flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::StringVector>>>>
  write_hash_index(HashIndex index);
  // Host hashes ascending and one HostnameSpecificRules table per host.
  std::pair<flatbuffers::Offset<flatbuffers::Vector<std::uint64_t>>,
            flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::HostnameSpecificRules>>>>
  write_hostname_rules(std::unordered_map<std::uint64_t, HostnameRuleRefs> rules);

  // Writes unique_domains_hashes and the root, finishes the buffer and copies
  // it into aligned storage. The builder is spent afterwards.
  AlignedBuffer finish(flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::NetworkFilterList>>> network_rules,
                       flatbuffers::Offset<fb::FlatCosmeticFilters> cosmetic_filters);

  // Throws BufferLimitExceeded when the buffer has passed the size limit.
  void check_size() const;

 private:
  flatbuffers::Offset<flatbuffers::Vector<std::uint32_t>> write_domain_list(const std::vector<std::uint64_t>& hashes);

  flatbuffers::FlatBufferBuilder fbb_;
  std::size_t size_limit_;
  std::vector<std::uint64_t> unique_domains_;
  // Domain hash -> position in unique_domains_: open addressing, at most
  // half full, doubled as it fills (a node per hash made every rule's
  // domain lookups cache misses that grew with the list).
  struct DomainSlot {
    std::uint64_t hash = 0;
    std::uint32_t position_plus_one = 0;  // 0 marks a free slot
  };
  std::vector<DomainSlot> domain_slots_;
  std::size_t domain_slot_of(std::uint64_t hash) const {
    return static_cast<std::size_t>((hash ^ (hash >> 32)) * 0x9E3779B97F4A7C15ULL >> 20) & (domain_slots_.size() - 1);
  }
  std::vector<flatbuffers::Offset<flatbuffers::String>> interned_;
  // Looked up by view: a text met before costs no copy.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, StringRef, TextHash, std::equal_to<>> interned_index_;
  flatbuffers::Offset<flatbuffers::String> empty_string_{};
  bool has_empty_string_ = false;
};

}  // namespace filter_engine
