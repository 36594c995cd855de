// Random virtio headers and packets through split_frame, the packets it
// makes (and the input itself, read as packets) through the Coalescer, and
// the frames that builds through split_frame again. Besides memory safety it
// checks what must always hold: no packet exceeds its buffer, and every
// frame the Coalescer joined splits back into the packets it was given.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tunnel/offload/tcp_offload.h"

using namespace quorvel::tunnel::offload;

namespace {

constexpr std::size_t kSlots = 64;
constexpr std::size_t kSlotSize = 2048;  // the longest packet the second half makes

struct Slots {
  Slots(std::size_t count, std::size_t size) : bytes(count * size) {
    for (std::size_t i = 0; i < count; ++i) spans.emplace_back(bytes.data() + i * size, size);
    sizes.resize(count);
  }
  std::vector<std::uint8_t> bytes;
  std::vector<std::span<std::uint8_t>> spans;
  std::vector<std::size_t> sizes;
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Slots packets(kSlots, kSlotSize);
  static Slots again(kSlots, kSlotSize);
  static Slots frames(8, kMaxFrameSize);

  const std::span<const std::uint8_t> input(data, size);
  const SplitResult r = split_frame(input, packets.spans, packets.sizes);
  check(r.count <= kSlots);
  if (r.error != SplitError::None) check(r.count == 0);

  Coalescer c(frames.spans);
  std::size_t given = 0;
  for (std::size_t i = 0; i < r.count; ++i) {
    check(packets.sizes[i] <= kSlotSize);
    if (!c.add(packets.spans[i].first(packets.sizes[i]))) break;
    ++given;
  }
  c.finish();
  std::size_t seen = 0;
  for (std::size_t f = 0; f < c.frame_count(); ++f) {
    const SplitResult back = split_frame(c.frame(f), again.spans, again.sizes);
    check(back.error == SplitError::None);
    for (std::size_t i = 0; i < back.count; ++i, ++seen) {
      check(seen < given);
      check(again.sizes[i] == packets.sizes[seen]);
      check(std::memcmp(again.spans[i].data(), packets.spans[seen].data(), again.sizes[i]) == 0);
    }
  }
  check(seen == given);

  // The input itself as a run of packets, each prefixed by a 16-bit length.
  c.clear();
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::size_t n = (std::size_t{data[at]} << 8 | data[at + 1]) % 2048;
    at += 2;
    if (n == 0 || at + n > size) break;
    if (!c.add(input.subspan(at, n))) break;
    at += n;
  }
  c.finish();
  for (std::size_t f = 0; f < c.frame_count(); ++f) {
    const SplitResult back = split_frame(c.frame(f), again.spans, again.sizes);
    check(back.error == SplitError::None);
  }
  return 0;
}
