// Segmentation and receive coalescing for a TUN device opened with a
// virtio-net header (Linux IFF_VNET_HDR with TUNSETOFFLOAD).
//
// With offloads on, the system hands the adapter TCP (and UDP) "super
// segments" of up to 64 KB with a 10-byte virtio-net header in front, and
// leaves checksums for the adapter to finish. The tunnel must carry ordinary
// packets no larger than its MTU, so `split_frame` cuts such a frame into the
// packets the system's own software segmentation would have made: the same
// headers, sequence numbers, IP ids, lengths and checksums, PSH and FIN only
// on the last packet and CWR only on the first.
//
// The other way, `Coalescer` joins the decrypted TCP segments of one flow
// (same addresses and ports, contiguous sequence numbers, same ACK, window,
// options and IP fields) back into one frame with a virtio header, so the
// system's TCP receive path runs once per frame instead of once per packet.
// It joins only what the system's own receive offload would join.
//
//   std::array<std::span<std::uint8_t>, 64> out = ...;   // each >= MTU bytes
//   std::array<std::size_t, 64> sizes;
//   SplitResult r = split_frame(frame, out, sizes);      // r.count packets
//
//   Coalescer c(frames);                                 // each kMaxFrameSize
//   for (auto packet : decrypted) if (!c.add(packet)) { write(c.finish()); c.clear(); c.add(packet); }
//
// Nothing here allocates, reads memory outside the spans it is given, or
// trusts a length or offset in a header: a frame that does not add up is an
// error, never a partial read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvel::tunnel::offload {

inline constexpr std::size_t kVirtioHeaderSize = 10;
// The largest IP packet (IPv4 total length, IPv6 payload length + 40 within it).
inline constexpr std::size_t kMaxPacketSize = 65535;
inline constexpr std::size_t kMaxFrameSize = kVirtioHeaderSize + kMaxPacketSize;

inline constexpr std::uint8_t kFlagNeedsCsum = 1;
inline constexpr std::uint8_t kFlagDataValid = 2;
inline constexpr std::uint8_t kGsoNone = 0;
inline constexpr std::uint8_t kGsoTcpV4 = 1;
inline constexpr std::uint8_t kGsoUdp = 3;  // old UDP fragmentation offload; never enabled
inline constexpr std::uint8_t kGsoTcpV6 = 4;
inline constexpr std::uint8_t kGsoUdpL4 = 5;
inline constexpr std::uint8_t kGsoEcn = 0x80;

// The header in the device's byte order (little-endian on the machines this
// runs on; the device is never switched to big-endian).
struct VirtioHeader {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = 0;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;
  bool operator==(const VirtioHeader&) const = default;
};

VirtioHeader read_virtio_header(const std::uint8_t* at);
void write_virtio_header(const VirtioHeader& header, std::uint8_t* at);

enum class SplitError {
  None,
  Malformed,        // lengths, offsets or headers that do not add up
  Unsupported,      // a segmentation type or header layout this code does not cut
  TooManySegments,  // no output buffer, or `first` past the last packet
  BufferTooSmall,   // an output buffer smaller than a packet
};

struct SplitResult {
  std::size_t count = 0;  // packets written
  std::size_t total = 0;  // packets the whole frame makes
  SplitError error = SplitError::None;
};

// Cuts `frame` (virtio header + IP packet) into IP packets: packet
// `first` + i is written at the start of out[i] and its size to sizes[i],
// for as many as there are buffers. A caller with fewer buffers than the
// frame has packets calls again with `first` moved on by `count`. A frame
// without segmentation yields one packet, its checksum finished when the
// header asks for it. On an error nothing in `sizes` is meaningful.
SplitResult split_frame(std::span<const std::uint8_t> frame, std::span<const std::span<std::uint8_t>> out,
                        std::span<std::size_t> sizes, std::size_t first = 0);

// The Internet checksum helpers the code above uses (host-order results).
// The 32-bit one's-complement partial sum of `data` (big-endian words).
std::uint32_t checksum_add(std::span<const std::uint8_t> data, std::uint32_t sum = 0);
// Folds a partial sum to 16 bits (not complemented).
std::uint16_t checksum_fold(std::uint32_t sum);

struct Parsed;  // what the coalescer reads of a packet's headers

// Joins decrypted packets into frames (see above). The storage buffers are
// the caller's, each at least kMaxFrameSize bytes; a frame takes one buffer.
class Coalescer {
 public:
  static constexpr std::size_t kMaxFrames = 128;

  explicit Coalescer(std::span<const std::span<std::uint8_t>> storage);

  // Takes one IP packet: it joins an open frame of its flow or starts a new
  // one (packets that cannot join anything go out alone, unchanged). False,
  // with nothing taken, when no storage buffer is left: finish(), write,
  // clear() and add it again. Empty and oversized packets are refused too
  // (false with frames() unchanged is then final; check `size()`).
  bool add(std::span<const std::uint8_t> packet);

  // Completes every frame (virtio headers, lengths, checksums); frame i is
  // storage[i].first(sizes()[i]), in the order the frames were started.
  // Packets of one flow stay in order.
  void finish();
  std::size_t frame_count() const { return count_; }
  std::span<const std::uint8_t> frame(std::size_t i) const { return storage_[i].first(frames_[i].size); }

  void clear();

 private:
  struct Frame {
    std::size_t size = 0;  // bytes used, header included
    std::uint32_t next_seq = 0;
    std::uint16_t gso_size = 0;  // payload of the first segment
    std::uint16_t segments = 0;
    std::uint16_t first_id = 0;
    std::uint8_t ip_header = 0;
    std::uint8_t tcp_header = 0;
    std::uint8_t version = 0;
    bool open = false;  // more segments may join
    bool fixed_id = false;
  };

  // `parsed` is what parse() found in `packet`; nullptr: it may not join.
  bool start(std::span<const std::uint8_t> packet, const Parsed* parsed);

  std::span<const std::span<std::uint8_t>> storage_;
  std::array<Frame, kMaxFrames> frames_{};
  std::size_t count_ = 0;
};

}  // namespace quorvel::tunnel::offload
