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
#include <string_view>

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
  // (Runs once per check over the whole URL: the two words are kept in
  // registers and the word is chosen without a branch.)
  void add_pairs_as(std::string_view text, bool lower_it) {
    if (text.size() < 2) return;
    std::uint64_t low = bits[0], high = bits[1];
    auto byte = [&](std::size_t i) {
      return lower_it ? lower(text[i]) : std::uint32_t{static_cast<std::uint8_t>(text[i])};
    };
    std::uint32_t previous = byte(0);
    for (std::size_t i = 1; i < text.size(); ++i) {
      const std::uint32_t current = byte(i);
      const std::uint32_t bit = slot(previous, current);
      const std::uint64_t one = std::uint64_t{1} << (bit & 63);
      const std::uint64_t in_high = std::uint64_t{0} - (bit >> 6);  // all ones when bit >= 64
      high |= one & in_high;
      low |= one & ~in_high;
      previous = current;
    }
    bits[0] = low;
    bits[1] = high;
  }

  // The pair's bit, 0 .. 127: the top 7 bits of a multiplicative hash.
  static std::uint32_t slot(std::uint32_t first, std::uint32_t second) {
    return (((first << 8) | second) * 0x9E3779B1u) >> 25;
  }
  static std::uint32_t lower(char c) {
    const auto b = static_cast<std::uint8_t>(c);
    return (b >= 'A' && b <= 'Z') ? b + 32u : b;
  }
};

}  // namespace filter_engine
