/*
 * Judges received counters against a ring of 128 blocks of 64 bits, where counter c lives in block
 * (c / 64) % 128 at bit c % 64. may_accept only reads. accept also slides the window forward when
 * a counter passes the highest one, zeroing every block it moves over before setting the new bit.
 */
#include "tunnel/wireguard/replay_window.h"

namespace quorvel::wireguard {

bool ReplayWindow::may_accept(std::uint64_t counter) const {
  if (!any_ || counter > highest_) return true;
  // Example with highest 9000: counter 873 differs by 8127 and is still judged, while 872 differs
  // by 8128 and is rejected.
  if (highest_ - counter >= kWindowSize) return false;
  const std::uint64_t block = (counter / kBlockBits) % kBlocks;
  const std::uint64_t bit = std::uint64_t{1} << (counter % kBlockBits);
  return (blocks_[block] & bit) == 0;
}

bool ReplayWindow::accept(std::uint64_t counter) {
  if (!may_accept(counter)) return false;
  if (!any_ || counter > highest_) {
    // Clear the blocks the window slides over (at most all of them).
    const std::uint64_t from = any_ ? highest_ / kBlockBits : 0;
    const std::uint64_t to = counter / kBlockBits;
    // Example: highest 65 (block 1) and counter 4161 (block 65) give 64 steps, which clear blocks
    // 2 to 65. A first counter, or a jump of 128 blocks or more, clears the whole ring.
    std::uint64_t steps = any_ ? to - from : kBlocks;
    if (steps > kBlocks) steps = kBlocks;
    for (std::uint64_t i = 1; i <= steps; ++i) blocks_[(from + i) % kBlocks] = 0;
    if (!any_) blocks_[to % kBlocks] = 0;
    highest_ = counter;
    any_ = true;
  }
  blocks_[(counter / kBlockBits) % kBlocks] |= std::uint64_t{1} << (counter % kBlockBits);
  return true;
}

}  // namespace quorvel::wireguard
