// The finished engine bytes, held so that they start on an 8-byte boundary.
//
// The readers view vectors of 32- and 64-bit numbers in the buffer directly,
// which needs the buffer to start at a multiple of 8. The bytes are copied
// once into a block of length + 8 and shifted forward by up to 7 zero bytes
// when the block's address is not aligned.
//
//   AlignedBuffer buffer = AlignedBuffer::from_bytes(fbb.GetBufferSpan());
//   auto* root = filter_engine::fb::GetEngineRoot(buffer.data());
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace filter_engine {

class AlignedBuffer {
 public:
  static constexpr std::size_t kAlignment = 8;

  AlignedBuffer() = default;
  static AlignedBuffer from_bytes(std::span<const std::uint8_t> bytes);

  const std::uint8_t* data() const { return block_.get() + start_offset_; }
  std::size_t size() const { return size_; }
  // Number of zero bytes put in front of the data (0 to 7).
  std::size_t start_offset() const { return start_offset_; }
  std::span<const std::uint8_t> bytes() const { return {data(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> block_;
  std::size_t start_offset_ = 0;
  std::size_t size_ = 0;
};

}  // namespace filter_engine
