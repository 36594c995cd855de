#include "tunnel/offload/tcp_offload.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUORVEL_CHECKSUM_AVX2 1
#include <immintrin.h>
#endif

namespace quorvel::tunnel::offload {
namespace {

constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpSyn = 0x02;
constexpr std::uint8_t kTcpRst = 0x04;
constexpr std::uint8_t kTcpPsh = 0x08;
constexpr std::uint8_t kTcpUrg = 0x20;
constexpr std::uint8_t kTcpCwr = 0x80;
constexpr std::size_t kTcpChecksumOffset = 16;
constexpr std::size_t kUdpChecksumOffset = 6;

std::uint16_t be16(const std::uint8_t* at) { return static_cast<std::uint16_t>((at[0] << 8) | at[1]); }
std::uint32_t be32(const std::uint8_t* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}
void put16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 8);
  at[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* at, std::uint32_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 24);
  at[1] = static_cast<std::uint8_t>(v >> 16);
  at[2] = static_cast<std::uint8_t>(v >> 8);
  at[3] = static_cast<std::uint8_t>(v);
}
std::uint16_t le16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }
void put_le16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

// The pseudo-header sum of a transport segment of `length` bytes.
std::uint32_t pseudo_header(const std::uint8_t* ip, unsigned version, std::uint8_t protocol, std::size_t length) {
  std::uint32_t sum = version == 4 ? checksum_add({ip + 12, 8}) : checksum_add({ip + 8, 32});
  sum += protocol;
  sum += static_cast<std::uint32_t>(length);
  return sum;
}

void set_ipv4_checksum(std::uint8_t* ip, std::size_t header) {
  ip[10] = ip[11] = 0;
  put16(ip + 10, static_cast<std::uint16_t>(~checksum_fold(checksum_add({ip, header}))));
}

// The transport checksum of the segment behind `ip`, written in full: the
// sum of its transport header (`l4_header` bytes) and `payload_sum`, the
// sum of the rest (which starts at an even offset).
void set_l4_checksum(std::uint8_t* ip, unsigned version, std::size_t ip_header, std::size_t l4_header,
                     std::size_t total, std::uint8_t protocol, std::uint32_t payload_sum) {
  const std::size_t field = protocol == kProtoTcp ? kTcpChecksumOffset : kUdpChecksumOffset;
  std::uint8_t* l4 = ip + ip_header;
  l4[field] = l4[field + 1] = 0;
  const std::size_t length = total - ip_header;
  std::uint16_t sum = static_cast<std::uint16_t>(
      ~checksum_fold(checksum_add({l4, l4_header}, pseudo_header(ip, version, protocol, length) + payload_sum)));
  // In UDP a zero checksum means "none": the computed zero goes out as its
  // one's-complement twin.
  if (protocol == kProtoUdp && sum == 0) sum = 0xffff;
  put16(l4 + field, sum);
}

SplitResult fail(SplitError error) { return {0, 0, error}; }

#ifdef QUORVEL_CHECKSUM_AVX2
// The bulk 64 bytes at a time: every 32-bit word added into a 64-bit lane,
// so nothing carries out below 2^32 words. Leaves the rest (under 64 bytes)
// at `p` and `n`; returns the total of the words taken. With `copy_to` the
// bytes taken are copied there in the same pass: one pass over the source,
// and no read of bytes just written (a load that spans two recent stores
// waits for both to reach the cache).
__attribute__((target("avx2"))) std::uint64_t sum_bulk_avx2(const std::uint8_t*& p, std::size_t& n,
                                                            std::uint8_t* copy_to = nullptr) {
  const __m256i low = _mm256_set1_epi64x(0xffffffff);
  __m256i low_sum = _mm256_setzero_si256(), high_sum = _mm256_setzero_si256();
  const std::uint8_t* src = p;
  std::size_t left = n;
  for (; left >= 64; src += 64, left -= 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32));
    if (copy_to != nullptr) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(copy_to), a);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(copy_to + 32), b);
      copy_to += 64;
    }
    low_sum = _mm256_add_epi64(low_sum, _mm256_add_epi64(_mm256_and_si256(a, low), _mm256_and_si256(b, low)));
    high_sum = _mm256_add_epi64(high_sum, _mm256_add_epi64(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32)));
  }
  p = src;
  n = left;
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(low_sum, high_sum));
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

bool has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// Summed in native order; the one's-complement sum is independent of byte
// order up to one swap at the end. The bulk goes 64 bits at a time into
// four sums that keep their carries apart (independent chains the core runs
// side by side; a sum of 64-bit words with end-around carry folds to the
// same 16-bit sum), the tail 32 bits at a time. With AVX2 the callers take
// the bulk as 32-bit words in vector lanes first.
std::uint64_t halves(std::uint64_t v) { return (v & 0xffffffff) + (v >> 32); }

std::uint64_t native_sum(const std::uint8_t* p, std::size_t n) {
  // Four named sums: as an array the compiler keeps them in memory.
  std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, c0 = 0, c1 = 0, c2 = 0, c3 = 0;
  for (; n >= 32; p += 32, n -= 32) {
    std::uint64_t w0, w1, w2, w3;
    std::memcpy(&w0, p, 8);
    std::memcpy(&w1, p + 8, 8);
    std::memcpy(&w2, p + 16, 8);
    std::memcpy(&w3, p + 24, 8);
    s0 += w0;
    c0 += s0 < w0;
    s1 += w1;
    c1 += s1 < w1;
    s2 += w2;
    c2 += s2 < w2;
    s3 += w3;
    c3 += s3 < w3;
  }
  // Each part folded to 32 bits first, so that their total cannot overflow.
  std::uint64_t acc = halves(s0) + halves(s1) + halves(s2) + halves(s3) + c0 + c1 + c2 + c3;
  while (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    if constexpr (std::endian::native == std::endian::little) {
      acc += p[0];
    } else {
      acc += std::uint32_t{p[0]} << 8;
    }
  }
  return acc;
}

// A native-order sum folded to 16 bits in network order, plus `sum`.
std::uint32_t finish_native_sum(std::uint64_t acc, std::uint32_t sum) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  auto folded = static_cast<std::uint16_t>(acc);
  if constexpr (std::endian::native == std::endian::little) {
    folded = static_cast<std::uint16_t>((folded >> 8) | (folded << 8));
  }
  std::uint64_t total = std::uint64_t{sum} + folded;
  while (total >> 16) total = (total & 0xffff) + (total >> 16);
  return static_cast<std::uint32_t>(total);
}

// memcpy(dst, src, n), returning checksum_add({src, n}).
std::uint32_t copy_with_checksum(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  std::uint64_t bulk = 0;
#ifdef QUORVEL_CHECKSUM_AVX2
  if (n >= 128 && has_avx2()) {
    const std::size_t before = n;
    bulk = sum_bulk_avx2(src, n, dst);
    dst += before - n;
  }
#endif
  std::memcpy(dst, src, n);
  return finish_native_sum(halves(bulk) + native_sum(src, n), 0);
}

}  // namespace

std::uint32_t checksum_add(std::span<const std::uint8_t> data, std::uint32_t sum) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  std::uint64_t bulk = 0;
#ifdef QUORVEL_CHECKSUM_AVX2
  // Only where the bulk is long enough to pay for the vector set-up.
  if (n >= 128 && has_avx2()) bulk = sum_bulk_avx2(p, n);
#endif
  return finish_native_sum(halves(bulk) + native_sum(p, n), sum);
}

std::uint16_t checksum_fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

VirtioHeader read_virtio_header(const std::uint8_t* at) {
  return {at[0], at[1], le16(at + 2), le16(at + 4), le16(at + 6), le16(at + 8)};
}

void write_virtio_header(const VirtioHeader& header, std::uint8_t* at) {
  at[0] = header.flags;
  at[1] = header.gso_type;
  put_le16(at + 2, header.hdr_len);
  put_le16(at + 4, header.gso_size);
  put_le16(at + 6, header.csum_start);
  put_le16(at + 8, header.csum_offset);
}

SplitResult split_frame(std::span<const std::uint8_t> frame, std::span<const std::span<std::uint8_t>> out,
                        std::span<std::size_t> sizes, std::size_t first) {
  if (frame.size() < kVirtioHeaderSize) return fail(SplitError::Malformed);
  const VirtioHeader h = read_virtio_header(frame.data());
  const std::span<const std::uint8_t> packet = frame.subspan(kVirtioHeaderSize);
  const std::size_t size = packet.size();
  if (size == 0 || size > kMaxPacketSize) return fail(SplitError::Malformed);
  const std::size_t slots = std::min(out.size(), sizes.size());
  const std::uint8_t type = h.gso_type & static_cast<std::uint8_t>(~kGsoEcn);

  if (type == kGsoNone) {
    if (slots == 0 || first != 0) return fail(SplitError::TooManySegments);
    if ((h.flags & kFlagNeedsCsum) != 0 &&
        std::size_t{h.csum_start} + h.csum_offset + 2 > size) {
      return fail(SplitError::Malformed);
    }
    if (out[0].size() < size) return fail(SplitError::BufferTooSmall);
    std::uint8_t* dst = out[0].data();
    if ((h.flags & kFlagNeedsCsum) != 0) {
      // The field holds the pseudo-header sum; the sum over everything from
      // csum_start finishes it.
      std::memcpy(dst, packet.data(), h.csum_start);
      std::uint16_t sum = static_cast<std::uint16_t>(~checksum_fold(
          copy_with_checksum(dst + h.csum_start, packet.data() + h.csum_start, size - h.csum_start)));
      if (sum == 0) sum = 0xffff;
      put16(dst + h.csum_start + h.csum_offset, sum);
    } else {
      std::memcpy(dst, packet.data(), size);
    }
    sizes[0] = size;
    return {1, 1, SplitError::None};
  }

  if (type != kGsoTcpV4 && type != kGsoTcpV6 && type != kGsoUdpL4) return fail(SplitError::Unsupported);
  if ((h.flags & kFlagNeedsCsum) == 0 || h.gso_size == 0) return fail(SplitError::Malformed);

  const std::uint8_t* ip = packet.data();
  const unsigned version = ip[0] >> 4;
  std::size_t ip_header = 0;
  std::uint8_t protocol = 0;
  if (version == 4) {
    if (size < 20) return fail(SplitError::Malformed);
    ip_header = std::size_t{ip[0] & 0x0fu} * 4;
    if (ip_header < 20 || ip_header > size) return fail(SplitError::Malformed);
    if ((be16(ip + 6) & 0x3fff) != 0) return fail(SplitError::Malformed);  // a fragment
    protocol = ip[9];
  } else if (version == 6) {
    if (size < 40) return fail(SplitError::Malformed);
    ip_header = 40;
    protocol = ip[6];  // extension headers are not cut here
  } else {
    return fail(SplitError::Malformed);
  }
  if (type == kGsoTcpV4 && (version != 4 || protocol != kProtoTcp)) return fail(SplitError::Unsupported);
  if (type == kGsoTcpV6 && (version != 6 || protocol != kProtoTcp)) return fail(SplitError::Unsupported);
  if (type == kGsoUdpL4 && protocol != kProtoUdp) return fail(SplitError::Unsupported);

  std::size_t l4_header = 8;
  if (protocol == kProtoTcp) {
    if (size < ip_header + 20) return fail(SplitError::Malformed);
    l4_header = static_cast<std::size_t>(ip[ip_header + 12] >> 4) * 4;
    if (l4_header < 20 || ip_header + l4_header > size) return fail(SplitError::Malformed);
  } else if (size < ip_header + 8) {
    return fail(SplitError::Malformed);
  }
  const std::size_t want_offset = protocol == kProtoTcp ? kTcpChecksumOffset : kUdpChecksumOffset;
  if (h.csum_start != ip_header || h.csum_offset != want_offset) return fail(SplitError::Malformed);

  const std::size_t headers = ip_header + l4_header;
  const std::size_t payload = size - headers;
  const std::size_t mss = h.gso_size;
  const std::size_t count = payload == 0 ? 1 : (payload + mss - 1) / mss;
  if (first >= count || slots == 0) return fail(SplitError::TooManySegments);
  const std::size_t end = std::min(count, first + slots);

  const std::uint16_t first_id = version == 4 ? be16(ip + 4) : 0;
  const std::uint32_t first_seq = protocol == kProtoTcp ? be32(ip + ip_header + 4) : 0;
  for (std::size_t i = first; i < end; ++i) {
    const std::size_t offset = i * mss;
    const std::size_t length = std::min(mss, payload - offset);
    const std::size_t total = headers + length;
    if (out[i - first].size() < total) return fail(SplitError::BufferTooSmall);
    std::uint8_t* dst = out[i - first].data();
    std::memcpy(dst, ip, headers);
    const std::uint32_t payload_sum = copy_with_checksum(dst + headers, ip + headers + offset, length);
    if (version == 4) {
      put16(dst + 2, static_cast<std::uint16_t>(total));
      put16(dst + 4, static_cast<std::uint16_t>(first_id + i));
      set_ipv4_checksum(dst, ip_header);
    } else {
      put16(dst + 4, static_cast<std::uint16_t>(total - 40));
    }
    std::uint8_t* l4 = dst + ip_header;
    if (protocol == kProtoTcp) {
      put32(l4 + 4, static_cast<std::uint32_t>(first_seq + offset));
      if (i + 1 < count) l4[13] &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
      if (i > 0) l4[13] &= static_cast<std::uint8_t>(~kTcpCwr);
    } else {
      put16(l4 + 4, static_cast<std::uint16_t>(total - ip_header));
    }
    set_l4_checksum(dst, version, ip_header, l4_header, total, protocol, payload_sum);
    sizes[i - first] = total;
  }
  return {end - first, count, SplitError::None};
}

// What add() needs to know of a packet.
struct Parsed {
  unsigned version = 0;
  std::size_t ip_header = 0;
  std::size_t tcp_header = 0;
  std::size_t payload = 0;
  bool tcp = false;       // a TCP segment whose headers are all there
  bool joinable = false;  // and one that may be part of a frame
};

namespace {

Parsed parse(std::span<const std::uint8_t> packet) {
  Parsed p;
  const std::uint8_t* ip = packet.data();
  const std::size_t size = packet.size();
  bool ip_plain = false;  // no options, no fragment, lengths exact, checksum right
  if (size >= 20 && (ip[0] >> 4) == 4) {
    p.version = 4;
    p.ip_header = std::size_t{ip[0] & 0x0fu} * 4;
    if (p.ip_header < 20 || p.ip_header > size || ip[9] != kProtoTcp) return p;
    ip_plain = p.ip_header == 20 && be16(ip + 2) == size && (be16(ip + 6) & 0x3fff) == 0 &&
               checksum_fold(checksum_add({ip, 20})) == 0xffff;
  } else if (size >= 40 && (ip[0] >> 4) == 6) {
    p.version = 6;
    p.ip_header = 40;
    if (ip[6] != kProtoTcp) return p;
    ip_plain = std::size_t{be16(ip + 4)} + 40 == size;
  } else {
    return p;
  }
  if (size < p.ip_header + 20) return p;
  const std::uint8_t* tcp = ip + p.ip_header;
  p.tcp_header = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  if (p.tcp_header < 20 || p.ip_header + p.tcp_header > size) return p;
  p.tcp = true;
  p.payload = size - p.ip_header - p.tcp_header;
  if (!ip_plain || p.payload == 0 || (tcp[13] & (kTcpSyn | kTcpRst | kTcpUrg)) != 0) return p;
  // A segment whose checksum is wrong goes out alone, so the system drops
  // it as it would have: a frame's checksum is taken on trust.
  const std::size_t length = size - p.ip_header;
  p.joinable = checksum_fold(checksum_add({tcp, length}, pseudo_header(ip, p.version, kProtoTcp, length))) == 0xffff;
  return p;
}

bool same_flow(const std::uint8_t* a, const std::uint8_t* b, unsigned version, std::size_t ip_header) {
  if (version == 4) {
    return std::memcmp(a + 12, b + 12, 8) == 0 && std::memcmp(a + ip_header, b + 20, 4) == 0;
  }
  return std::memcmp(a + 8, b + 8, 32) == 0 && std::memcmp(a + ip_header, b + 40, 4) == 0;
}

}  // namespace

Coalescer::Coalescer(std::span<const std::span<std::uint8_t>> storage) : storage_(storage) {}

void Coalescer::clear() { count_ = 0; }

bool Coalescer::start(std::span<const std::uint8_t> packet, const Parsed* parsed) {
  if (count_ >= kMaxFrames || count_ >= storage_.size()) return false;
  const std::span<std::uint8_t> buffer = storage_[count_];
  if (buffer.size() < kVirtioHeaderSize + packet.size()) return false;
  std::memset(buffer.data(), 0, kVirtioHeaderSize);
  std::memcpy(buffer.data() + kVirtioHeaderSize, packet.data(), packet.size());
  Frame& f = frames_[count_++];
  f = Frame{};
  f.size = kVirtioHeaderSize + packet.size();
  f.segments = 1;
  if (parsed != nullptr && parsed->joinable) {
    const Parsed& p = *parsed;
    const std::uint8_t* tcp = packet.data() + p.ip_header;
    f.version = static_cast<std::uint8_t>(p.version);
    f.ip_header = static_cast<std::uint8_t>(p.ip_header);
    f.tcp_header = static_cast<std::uint8_t>(p.tcp_header);
    f.gso_size = static_cast<std::uint16_t>(p.payload);
    f.next_seq = be32(tcp + 4) + static_cast<std::uint32_t>(p.payload);
    f.first_id = p.version == 4 ? be16(packet.data() + 4) : 0;
    f.open = (tcp[13] & (kTcpPsh | kTcpFin)) == 0;
  }
  return true;
}

bool Coalescer::add(std::span<const std::uint8_t> packet) {
  if (packet.empty() || packet.size() > kMaxPacketSize) return true;  // nothing a device would take
  const Parsed p = parse(packet);
  const std::uint8_t* ip = packet.data();

  // The open frame of this flow, if any.
  Frame* open = nullptr;
  if (p.tcp) {
    for (std::size_t i = count_; i-- > 0;) {
      Frame& f = frames_[i];
      if (f.open && f.version == p.version &&
          same_flow(ip, storage_[i].data() + kVirtioHeaderSize, p.version, p.ip_header)) {
        open = &f;
        break;
      }
    }
  }
  if (open == nullptr) return start(packet, &p);
  if (!p.joinable) {
    // Later segments of the flow must not overtake this one.
    open->open = false;
    return start(packet, nullptr);
  }

  const std::size_t index = static_cast<std::size_t>(open - frames_.data());
  std::uint8_t* head = storage_[index].data() + kVirtioHeaderSize;
  const std::uint8_t* tcp = ip + p.ip_header;
  std::uint8_t* head_tcp = head + p.ip_header;
  bool fits = p.tcp_header == open->tcp_header && be32(tcp + 4) == open->next_seq &&
              p.payload <= open->gso_size &&
              open->size - kVirtioHeaderSize + p.payload <= kMaxPacketSize &&
              open->size + p.payload <= storage_[index].size() &&
              std::memcmp(tcp + 8, head_tcp + 8, 5) == 0 &&  // ACK and data offset
              ((tcp[13] ^ head_tcp[13]) & static_cast<std::uint8_t>(~(kTcpCwr | kTcpPsh | kTcpFin))) == 0 &&
              (tcp[13] & kTcpCwr) == 0 &&
              std::memcmp(tcp + 14, head_tcp + 14, 2) == 0 &&  // window
              std::memcmp(tcp + 20, head_tcp + 20, p.tcp_header - 20) == 0;  // options
  bool fixed_id = open->fixed_id;
  if (fits && p.version == 4) {
    const bool df = (ip[6] & 0x40) != 0;
    fits = ip[1] == head[1] && ip[8] == head[8] && ((ip[6] ^ head[6]) & 0x40) == 0;
    const std::uint16_t id = be16(ip + 4);
    if (open->segments == 1 && df && id == open->first_id) fixed_id = true;
    const std::uint16_t expected =
        fixed_id ? open->first_id : static_cast<std::uint16_t>(open->first_id + open->segments);
    fits = fits && id == expected;
  } else if (fits) {
    fits = std::memcmp(ip, head, 4) == 0 && ip[7] == head[7];
  }
  if (!fits) {
    open->open = false;
    return start(packet, &p);
  }
  std::memcpy(storage_[index].data() + open->size, tcp + p.tcp_header, p.payload);
  open->size += p.payload;
  open->next_seq += static_cast<std::uint32_t>(p.payload);
  open->fixed_id = fixed_id;
  ++open->segments;
  head_tcp[13] |= tcp[13] & (kTcpPsh | kTcpFin);
  if (p.payload < open->gso_size || (tcp[13] & (kTcpPsh | kTcpFin)) != 0) open->open = false;
  return true;
}

void Coalescer::finish() {
  for (std::size_t i = 0; i < count_; ++i) {
    Frame& f = frames_[i];
    if (f.segments < 2) continue;  // the packet as it came, with an empty header
    std::uint8_t* frame = storage_[i].data();
    std::uint8_t* ip = frame + kVirtioHeaderSize;
    const std::size_t total = f.size - kVirtioHeaderSize;
    std::uint8_t* tcp = ip + f.ip_header;
    VirtioHeader h;
    h.flags = kFlagNeedsCsum;
    h.gso_type = f.version == 4 ? kGsoTcpV4 : kGsoTcpV6;
    if ((tcp[13] & kTcpCwr) != 0) h.gso_type |= kGsoEcn;
    h.hdr_len = static_cast<std::uint16_t>(f.ip_header + f.tcp_header);
    h.gso_size = f.gso_size;
    h.csum_start = f.ip_header;
    h.csum_offset = kTcpChecksumOffset;
    write_virtio_header(h, frame);
    if (f.version == 4) {
      put16(ip + 2, static_cast<std::uint16_t>(total));
      set_ipv4_checksum(ip, f.ip_header);
    } else {
      put16(ip + 4, static_cast<std::uint16_t>(total - 40));
    }
    // A partial checksum: the pseudo-header sum, finished by whoever needs it.
    put16(tcp + kTcpChecksumOffset, checksum_fold(pseudo_header(ip, f.version, kProtoTcp, total - f.ip_header)));
  }
}

}  // namespace quorvel::tunnel::offload
