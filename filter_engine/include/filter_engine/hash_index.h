// Open-addressing table of text keys used for the generic class and id rules.
//
// The slot array is written into the engine buffer as it stands (free slots as
// empty strings) and searched in place by the page query, so the hash and the
// probe sequence are part of the stored format: FxHash of the key bytes with a
// closing 0xFF piece, home slot = hash & (capacity - 1), then steps of 1, 2,
// 3, ... The table starts with 4 slots and doubles whenever fewer than twice
// as many slots as keys remain, so it is never more than half full. The empty
// text marks a free slot and cannot be a key.
//
//   HashIndex complex;                         // map form
//   complex.insert("ad", {})->push_back(".ad > img");
//   HashIndex simple;                          // set form
//   simple.insert_key("banner", false);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace filter_engine {

class HashIndex {
 public:
  static constexpr std::size_t kInitialCapacity = 4;

  HashIndex();

  // Map form: stores `key` with `values` when it is new; when it is present
  // the given list is dropped. Returns the key's value list (valid until the
  // next insertion), or nullptr for the empty key, which cannot be stored.
  std::vector<std::string>* insert(std::string key, std::vector<std::string> values);

  // Set form. With `allow_duplicate` the key goes into the first free slot of
  // its probe sequence without comparing keys. Returns false for the empty
  // key; true otherwise.
  bool insert_key(std::string key, bool allow_duplicate);

  // Slot of `key`, or nothing when it is absent.
  std::optional<std::size_t> find(std::string_view key) const;

  std::size_t capacity() const { return slots_.size(); }
  std::size_t key_count() const { return key_count_; }
  const std::vector<std::string>& slots() const { return slots_; }
  const std::vector<std::vector<std::string>>& values() const { return values_; }
  // Hands the tables over for writing; the index is left empty.
  std::vector<std::string> take_slots() { return std::move(slots_); }
  std::vector<std::vector<std::string>> take_values() { return std::move(values_); }

  // The slot hash of a key (FxHash over the bytes and a closing 0xFF).
  static std::uint64_t hash(std::string_view key);

  // Walks the probe sequence of `key` over `slot_count` slots (a power of two)
  // and returns the first slot for which `stop(slot)` holds, or nothing after
  // `slot_count` probes. The readers of the stored form use it with their own
  // view of the slot array.
  template <typename Stop>
  static std::optional<std::size_t> probe(std::string_view key, std::size_t slot_count, Stop stop) {
    if (slot_count == 0) return std::nullopt;
    const std::size_t mask = slot_count - 1;
    std::size_t slot = static_cast<std::size_t>(hash(key)) & mask;
    for (std::size_t step = 1; step <= slot_count; ++step) {
      if (stop(slot)) return slot;
      slot = (slot + step) & mask;
    }
    return std::nullopt;
  }

 private:
  std::size_t free_or_equal_slot(std::string_view key) const;
  std::size_t free_slot(std::string_view key) const;
  void grow_if_needed();

  std::vector<std::string> slots_;
  std::vector<std::vector<std::string>> values_;
  std::size_t key_count_ = 0;
};

}  // namespace filter_engine
