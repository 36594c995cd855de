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
  void add_pairs(std::string_view text) {
    for (std::size_t i = 1; i < text.size(); ++i) add(text[i - 1], text[i]);
  }

  void add(char first, char second) {
    const std::uint32_t pair = (std::uint32_t{lower(first)} << 8) | lower(second);
    const std::uint32_t bit = (pair * 0x9E3779B1u) >> 25;  // top 7 bits: 0 .. 127
    bits[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  }

  // Whether every pair of `needed` is (or hashes like one that is) here.
  bool contains_all(const BytePairSet& needed) const {
    return ((needed.bits[0] & ~bits[0]) | (needed.bits[1] & ~bits[1])) == 0;
  }

  void keep_common(const BytePairSet& other) {
    bits[0] &= other.bits[0];
    bits[1] &= other.bits[1];
  }
  void add_all(const BytePairSet& other) {
    bits[0] |= other.bits[0];
    bits[1] |= other.bits[1];
  }

 private:
  static std::uint8_t lower(char c) {
    const auto b = static_cast<std::uint8_t>(c);
    return (b >= 'A' && b <= 'Z') ? static_cast<std::uint8_t>(b + 32) : b;
  }
};

}  // namespace filter_engine
