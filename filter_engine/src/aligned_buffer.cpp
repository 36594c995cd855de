/*
 * Copies a byte span into a new heap block so that it starts on a kAlignment boundary inside that
 * block, with the padding before it zeroed.
 */
#include "filter_engine/aligned_buffer.h"

#include <cstring>

namespace filter_engine {

AlignedBuffer AlignedBuffer::from_bytes(std::span<const std::uint8_t> bytes) {
  AlignedBuffer out;
  out.block_ = std::make_unique<std::uint8_t[]>(bytes.size() + kAlignment);
  const auto address = reinterpret_cast<std::uintptr_t>(out.block_.get());
  const std::size_t misalignment = address % kAlignment;
  // The kAlignment spare bytes allocated cover this shift; an address already on a boundary needs
  // none.
  out.start_offset_ = misalignment == 0 ? 0 : kAlignment - misalignment;
  std::memset(out.block_.get(), 0, out.start_offset_);
  if (!bytes.empty()) std::memcpy(out.block_.get() + out.start_offset_, bytes.data(), bytes.size());
  out.size_ = bytes.size();
  return out;
}

}  // namespace filter_engine
