// A set of adjacent byte pairs of a text (ASCII letters lowered), hashed
// into 128 bits. A check builds the set of the request URL once; the engine
// keeps, for every stored rule, the pairs that any URL the rule matches must
// hold (see required_byte_pairs in network_matchers.h). When one of those
// is missing from the URL's set the rule cannot match, and the check knows
// it without reading the rule from the buffer. Hash collisions only make a
// missing pair look present, so the test can pass a rule that then fails,
// never reject one that would match.
//
//   BytePairSet url;
//   url.add_pairs(request.url_lower);
//   if (!url.contains_all(rule_pairs)) skip_rule();
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace filter_engine {

struct BytePairSet {
  std::uint64_t bits[2] = {0, 0};

  // Adds every pair of adjacent bytes of `text`, A-Z lowered.
  void add_pairs(std::string_view text) { add_pairs_as(text, true); }
  // The same for a text without A-Z (a request's url_lower), sparing the
  // lowering of every byte.
  void add_lowered_pairs(std::string_view text) { add_pairs_as(text, false); }

  void add(char first, char second) {
    const std::uint32_t bit = slot(lower(first), lower(second));
    bits[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  }

  // Whether every pair of `needed` is (or hashes like one that is) here.
  bool contains_all(const BytePairSet& needed) const {
    return ((needed.bits[0] & ~bits[0]) | (needed.bits[1] & ~bits[1])) == 0;
  }

  bool empty() const { return (bits[0] | bits[1]) == 0; }

  void keep_common(const BytePairSet& other) {
    bits[0] &= other.bits[0];
    bits[1] &= other.bits[1];
  }
  void add_all(const BytePairSet& other) {
    bits[0] |= other.bits[0];
    bits[1] |= other.bits[1];
  }

 private:
  // Runs once per check over the whole URL. A pair's slot is found from the
  // two bytes as they lie (one 16-bit load) and marked in a byte array; the
  // array is folded into the two words at the end, so that each byte costs
  // a load, a multiply and a store.
  void add_pairs_as(std::string_view text, bool lower_it) {
    if (text.size() < 2) return;
    alignas(16) std::uint8_t seen[128] = {};
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t last = text.size() - 1;
    if (lower_it) {
      std::uint32_t previous = lower(static_cast<char>(p[0]));
      for (std::size_t i = 1; i <= last; ++i) {
        const std::uint32_t current = lower(static_cast<char>(p[i]));
        seen[slot(previous, current)] = 1;
        previous = current;
      }
    } else {
      for (std::size_t i = 0; i < last; ++i) {
        std::uint16_t both;
        std::memcpy(&both, p + i, 2);
        seen[slot_of_pair(both)] = 1;
      }
    }
    for (int word = 0; word < 2; ++word) {
      std::uint64_t found = 0;
#if defined(__SSE2__)
      for (int part = 0; part < 4; ++part) {
        const __m128i flags = _mm_load_si128(reinterpret_cast<const __m128i*>(seen + word * 64 + part * 16));
        const auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(flags, 7)));
        found |= static_cast<std::uint64_t>(mask) << (part * 16);
      }
#else
      for (int b = 0; b < 64; ++b) found |= static_cast<std::uint64_t>(seen[word * 64 + b]) << b;
#endif
      bits[word] |= found;
    }
  }

  // The pair's bit, 0 .. 127: the top 7 bits of a multiplicative hash of
  // (first << 8) | second. A pair as a 16-bit load gives it byte-swapped
  // (the engine runs on little-endian hosts only).
  static std::uint32_t slot(std::uint32_t first, std::uint32_t second) {
    return (((first << 8) | second) * 0x9E3779B1u) >> 25;
  }
  static std::uint32_t slot_of_pair(std::uint16_t little_endian_pair) {
    return slot(little_endian_pair & 0xFFu, little_endian_pair >> 8);
  }
  static std::uint32_t lower(char c) {
    const auto b = static_cast<std::uint8_t>(c);
    return (b >= 'A' && b <= 'Z') ? b + 32u : b;
  }
};

}  // namespace filter_engine
