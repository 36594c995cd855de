// ReplayWindow: the sliding bitmap of received transport counters that drops
// duplicates and counters too old to judge (the block ring of RFC 6479).
//
//   ReplayWindow window;
//   if (!window.may_accept(counter)) drop();       // cheap check before decrypting
//   if (decrypt_ok && window.accept(counter)) deliver();
//
// A ring of 2^13 bits, as the protocol's REJECT_AFTER_MESSAGES margin
// assumes: it remembers the 8128 counters below the highest one seen.
#pragma once

#include <array>
#include <cstdint>

namespace quorvel::wireguard {

class ReplayWindow {
 public:
  static constexpr unsigned kBlockBits = 64;
  static constexpr unsigned kBlocks = 128;  // a power of two
  static constexpr std::uint64_t kWindowSize = (kBlocks - 1) * kBlockBits;

  // False when the counter is a duplicate or too old; changes nothing.
  bool may_accept(std::uint64_t counter) const;
  // Records the counter; false (and no change) when may_accept is false.
  bool accept(std::uint64_t counter);

 private:
  std::array<std::uint64_t, kBlocks> blocks_{};
  std::uint64_t highest_ = 0;
  bool any_ = false;
};

}  // namespace quorvel::wireguard
