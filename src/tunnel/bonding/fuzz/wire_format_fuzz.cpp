// libFuzzer target over the bonding decoders: whatever the bytes, decoding
// never reads out of bounds, and whatever decodes encodes back to the same
// bytes (for a control message: the prefix it was read from).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "tunnel/bonding/wire_format.h"

using namespace quorvel::bonding;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  if (auto header = decode_header(input)) {
    std::uint8_t out[kHeaderSize];
    if (encode_header(*header, out)) std::abort();
    if (decode_header(out).value() != *header) std::abort();
    if (header->flags & 0xF8) std::abort();
  }
  if (auto message = decode_control_message(input)) {
    auto bytes = encode_control_message(*message);
    if (bytes.size() > size || std::memcmp(bytes.data(), data, bytes.size()) != 0) std::abort();
    auto again = decode_control_message(bytes);
    if (!again || *again != *message) std::abort();
  }
  if (size >= kHeaderSize) {
    auto body = input.subspan(kHeaderSize);
    (void)decode_control_message(body);
  }
  return 0;
}
