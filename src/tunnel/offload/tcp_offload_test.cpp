// The fixtures are frames a real kernel handed an offloading TUN device, each
// followed by the packets the kernel itself cut from that frame when it
// forwarded it to a device without offloads (testdata/capture_fixtures.py).
// Forwarding lowered the TTL by one, so the frames are lowered the same way
// before they are compared.
#include "tunnel/offload/tcp_offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace quorvel::tunnel::offload {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One kernel frame (virtio header plus super segment) paired with the packets the kernel cut from
// it, in the order they follow it in the file.
struct Case {
  Bytes frame;
  std::vector<Bytes> kernel;
};

// Reads records made of a one-byte kind, a four-byte little-endian length and that many bytes.
// Kind 1 starts a new case with the bytes as its frame; any other kind appends a kernel packet to
// the latest case. For example, head bytes 1, 0x2a, 0, 0, 0 start a case with a 42-byte frame. A
// file that does not open yields no cases, which the tests assert against.
std::vector<Case> load(const std::string& name) {
  std::ifstream in(std::string(QUORVEL_OFFLOAD_TESTDATA) + "/" + name + ".bin", std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::vector<Case> cases;
  for (;;) {
    std::uint8_t head[5];
    if (!in.read(reinterpret_cast<char*>(head), 5)) break;
    // The top byte is widened to 32 bits before the 24-bit shift, so a byte of 0x80 or more cannot
    // overflow a signed int.
    const std::uint32_t n = head[1] | (head[2] << 8) | (head[3] << 16) | (std::uint32_t{head[4]} << 24);
    Bytes bytes(n);
    in.read(reinterpret_cast<char*>(bytes.data()), n);
    if (head[0] == 1) {
      cases.push_back({std::move(bytes), {}});
    } else {
      cases.back().kernel.push_back(std::move(bytes));
    }
  }
  return cases;
}

// Big-endian 16-bit read and write, the byte order of IP and TCP header fields.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
// The IPv4 header length is the IHL nibble in 4-byte words (5 gives 20). IPv6 is taken as a fixed
// 40 bytes, so these packets are assumed to have no extension headers.
std::size_t ip_header(const Bytes& p) { return (p[0] >> 4) == 4 ? (p[0] & 15u) * 4 : 40; }

// The checksum field is zeroed before summing, otherwise its old value would enter the sum. The
// folded sum is then complemented so that the finished header sums to all ones.
void ipv4_checksum(std::uint8_t* ip) {
  ip[10] = ip[11] = 0;
  put16(ip + 10, static_cast<std::uint16_t>(~checksum_fold(checksum_add({ip, std::size_t{ip[0] & 15u} * 4}))));
}

// What forwarding does to a packet before it cuts it: TTL (hop limit) - 1.
Bytes forwarded(Bytes frame) {
  // The IP packet starts right after the virtio header, and the version nibble picks the field to
  // lower: byte 8 is the IPv4 TTL, byte 7 the IPv6 hop limit.
  std::uint8_t* ip = frame.data() + kVirtioHeaderSize;
  if ((ip[0] >> 4) == 4) {
    --ip[8];
    // The IPv4 header checksum covers the TTL, so it must be recomputed. IPv6 has no header
    // checksum, and the TCP pseudo-header does not include the hop limit.
    ipv4_checksum(ip);
  } else {
    --ip[7];
  }
  return frame;
}

// Fresh IPv4 and TCP checksums after a test changed a packet.
void refresh(Bytes& p) {
  // The IP length is rewritten from the vector size first, because changes such as resize alter it
  // and both checksums depend on it.
  const std::size_t ih = ip_header(p);
  const bool v4 = (p[0] >> 4) == 4;
  if (v4) {
    put16(p.data() + 2, static_cast<std::uint16_t>(p.size()));
    ipv4_checksum(p.data());
  } else {
    put16(p.data() + 4, static_cast<std::uint16_t>(p.size() - 40));
  }
  // The TCP checksum field (offset 16 in the TCP header) is cleared before the segment is summed.
  p[ih + 16] = p[ih + 17] = 0;
  const std::size_t len = p.size() - ih;
  // The pseudo-header holds the IPv4 addresses (8 bytes at offset 12) or the IPv6 addresses (32
  // bytes at offset 8). Protocol 6 and the TCP length are then added as plain numbers into the
  // 32-bit partial sum.
  std::uint32_t sum = v4 ? checksum_add({p.data() + 12, 8}) : checksum_add({p.data() + 8, 32});
  sum += 6 + static_cast<std::uint32_t>(len);
  put16(p.data() + ih + 16, static_cast<std::uint16_t>(~checksum_fold(checksum_add({p.data() + ih, len}, sum))));
}

// Owns `count` zeroed buffers of `size` bytes and exposes them as the span list split_frame and
// Coalescer take, plus a matching sizes array. The spans point into `storage`, so `storage` must
// not be resized after construction.
struct Buffers {
  explicit Buffers(std::size_t count, std::size_t size) : storage(count, Bytes(size)) {
    for (auto& b : storage) spans.emplace_back(b);
    sizes.resize(count);
  }
  std::vector<Bytes> storage;
  std::vector<std::span<std::uint8_t>> spans;
  std::vector<std::size_t> sizes;
  // Copies out the first sizes[i] bytes, which is the packet written into buffer i.
  Bytes packet(std::size_t i) const { return Bytes(storage[i].begin(), storage[i].begin() + sizes[i]); }
};

// Cuts with 64 buffers of 2048 bytes each, room for any fixture packet. It checks that the error
// matches the expected one and returns the r.count packets written.
std::vector<Bytes> split(const Bytes& frame, SplitError expect = SplitError::None) {
  Buffers out(64, 2048);
  const SplitResult r = split_frame(frame, out.spans, out.sizes);
  EXPECT_EQ(r.error, expect);
  std::vector<Bytes> packets;
  for (std::size_t i = 0; i < r.count; ++i) packets.push_back(out.packet(i));
  return packets;
}

struct Coalesced {
  std::vector<Bytes> frames;
};

Coalesced coalesce(const std::vector<Bytes>& packets) {
  // Static, so the 128 buffers of kMaxFrameSize (about 8 MB in all) are allocated once and reused
  // by every call. Each call builds a fresh Coalescer over them. Every add is expected to succeed,
  // so each input must fit in 128 frames.
  static Buffers storage(Coalescer::kMaxFrames, kMaxFrameSize);
  Coalescer c(storage.spans);
  for (const Bytes& p : packets) EXPECT_TRUE(c.add(p));
  c.finish();
  Coalesced out;
  for (std::size_t i = 0; i < c.frame_count(); ++i) {
    auto f = c.frame(i);
    out.frames.emplace_back(f.begin(), f.end());
  }
  return out;
}

// A frame's segment count is its payload after hdr_len divided by gso_size, rounded up: 4000 bytes
// at gso_size 1448 gives 3. A frame without segmentation counts as one.
std::size_t segments_in(const Bytes& frame) {
  const VirtioHeader h = read_virtio_header(frame.data());
  if (h.gso_type == kGsoNone) return 1;
  const std::size_t payload = frame.size() - kVirtioHeaderSize - h.hdr_len;
  return (payload + h.gso_size - 1) / h.gso_size;
}

// The UDP fixtures are only split. The round-trip tests use the TCP list, since the coalescer
// joins TCP segments.
const char* const kAllFixtures[] = {"tcp4_bulk", "tcp6_bulk", "tcp4_psh", "udp4_gso", "udp6_gso"};
const char* const kTcpFixtures[] = {"tcp4_bulk", "tcp6_bulk", "tcp4_psh"};

// The Internet checksum word by word, as RFC 1071 defines it.
std::uint32_t reference_sum(const std::uint8_t* p, std::size_t n, std::uint32_t sum) {
  // Accumulates in 64 bits so no carry is lost, and adds a trailing odd byte as the high half of a
  // word. Carries are folded back in until 16 bits remain; for example, 0x1fffe folds to 0xffff.
  std::uint64_t acc = sum;
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += be16(p + i);
  if (n % 2) acc += std::uint32_t{p[n - 1]} << 8;
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<std::uint32_t>(acc);
}

// The word-wide sum agrees with the plain one at every length around its
// block size and at every alignment, with carries out of each word (all
// 0xff bytes) and a running sum carried in.
TEST(Checksum, AgreesWithTheWordByWordSum) {
  // Both buffers are 8 bytes longer than the largest packet, so every length up to 65535 can be
  // read at each offset from 0 to 7.
  Bytes random(kMaxPacketSize + 8), ones(kMaxPacketSize + 8, 0xff);
  std::uint32_t x = 12345;
  // A fixed linear congruential step gives the same pseudo-random bytes on every run.
  for (auto& b : random) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
  for (const Bytes* data : {&random, &ones}) {
    for (std::size_t offset = 0; offset < 8; ++offset) {
      for (std::size_t n : {0, 1, 2, 3, 7, 8, 31, 32, 33, 63, 64, 65, 95, 127, 128, 129, 191, 1380, 1420, 1421, 65535}) {
        // Starting sums at and past 16 bits check that carries brought in with `sum` fold
        // correctly.
        for (std::uint32_t start : {0u, 0xfffeu, 0x1fffeu}) {
          const std::uint8_t* p = data->data() + offset;
          ASSERT_EQ(checksum_fold(checksum_add({p, n}, start)), reference_sum(p, n, start))
              << "length " << n << " offset " << offset << " start " << start;
        }
      }
    }
  }
}

TEST(SplitFrame, CutsEveryKernelFrameIntoTheKernelsOwnPackets) {
  for (const char* name : kAllFixtures) {
    const auto cases = load(name);
    ASSERT_FALSE(cases.empty()) << name;
    for (std::size_t c = 0; c < cases.size(); ++c) {
      // Each frame is lowered by one TTL before it is split, because the kernel packets were cut
      // after forwarding.
      const auto packets = split(forwarded(cases[c].frame));
      ASSERT_EQ(packets.size(), cases[c].kernel.size()) << name << " frame " << c;
      for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i], cases[c].kernel[i]) << name << " frame " << c << " packet " << i;
      }
    }
  }
}

TEST(Coalescer, RebuildsTheKernelsFrameFromItsPackets) {
  for (const char* name : kTcpFixtures) {
    for (const Case& c : load(name)) {
      const Coalesced out = coalesce(c.kernel);
      ASSERT_EQ(out.frames.size(), 1u) << name;
      if (c.kernel.size() == 1) {
        // Alone: unchanged, behind an empty header (its checksum is complete).
        Bytes expect(kVirtioHeaderSize, 0);
        expect.insert(expect.end(), c.kernel[0].begin(), c.kernel[0].end());
        EXPECT_EQ(out.frames[0], expect) << name;
      } else {
        // The virtio header is compared on its own first, so a header mismatch is reported apart
        // from byte differences. Forwarding changes only IP fields, so comparing it against the
        // unforwarded frame is valid.
        EXPECT_EQ(read_virtio_header(out.frames[0].data()), read_virtio_header(c.frame.data())) << name;
        EXPECT_EQ(out.frames[0], forwarded(c.frame)) << name;
      }
    }
  }
}

TEST(Coalescer, KeepsInterleavedFlowsApartAndEachInOrder) {
  // Case 2 of each fixture is used. Packets alternate one v4, one v6, yet the result must be two
  // frames, v4 first because its flow started first.
  const Case v4 = load("tcp4_bulk")[2];
  const Case v6 = load("tcp6_bulk")[2];
  std::vector<Bytes> mixed;
  for (std::size_t i = 0; i < std::max(v4.kernel.size(), v6.kernel.size()); ++i) {
    if (i < v4.kernel.size()) mixed.push_back(v4.kernel[i]);
    if (i < v6.kernel.size()) mixed.push_back(v6.kernel[i]);
  }
  const Coalesced out = coalesce(mixed);
  ASSERT_EQ(out.frames.size(), 2u);
  EXPECT_EQ(out.frames[0], forwarded(v4.frame));
  EXPECT_EQ(out.frames[1], forwarded(v6.frame));
}

TEST(SplitFrame, PutsFinAndPushOnTheLastPacketAndCwrOnTheFirst) {
  Bytes frame = load("tcp4_bulk")[2].frame;
  // The offset of the TCP flags byte in the frame: the virtio header, a 20-byte IPv4 header, then
  // byte 13 of the TCP header.
  const std::size_t th = kVirtioHeaderSize + 20 + 13;
  frame[th] |= 0x80 | 0x08 | 0x01;  // CWR, PSH, FIN
  // The ECN bit is set in gso_type alongside the TCPv4 type, and the rebuilt frame must carry it
  // back. No TTL lowering is needed, because the packets are compared only by their flags and the
  // frame only with itself.
  frame[1] |= kGsoEcn;
  const auto packets = split(frame);
  ASSERT_GT(packets.size(), 2u);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const std::uint8_t flags = packets[i][20 + 13];
    EXPECT_EQ((flags & 0x80) != 0, i == 0) << i;
    EXPECT_EQ((flags & 0x09) == 0x09, i + 1 == packets.size()) << i;
    EXPECT_EQ(flags & 0x10, 0x10) << i;  // ACK stays everywhere
  }
  // And back: one frame, the ECN mark in its header, FIN and PSH kept.
  const Coalesced out = coalesce(packets);
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(out.frames[0], frame);
}

// Segment 2 of a kernel frame of five is changed; the counts are the
// segments in each frame the coalescer builds, in order.
TEST(Coalescer, JoinsOnlyWhatTheKernelWouldJoin) {
  // Packet 2 (the third of five) is changed in each row. {2, 1, 2} means packets 0–1 join, packet
  // 2 goes alone and 3–4 join again. {2, 3} means packet 2 starts a frame. {3, 2} means packet 2
  // closes the first frame.
  const Case base = load("tcp4_bulk")[0];
  ASSERT_EQ(base.kernel.size(), 5u);
  // The TCP header offset within a bare IPv4 packet with a 20-byte header.
  const std::size_t th = 20;
  struct Row {
    const char* what;
    void (*change)(Bytes&);
    std::vector<std::size_t> frames;
    bool fix_checksums = true;
  };
  const Row rows[] = {
      {"other ACK", [](Bytes& p) { ++p[th + 11]; }, {2, 1, 2}},
      {"sequence gap", [](Bytes& p) { ++p[th + 7]; }, {2, 1, 2}},
      {"other timestamp option", [](Bytes& p) { ++p[th + 27]; }, {2, 1, 2}},
      {"other window", [](Bytes& p) { ++p[th + 15]; }, {2, 1, 2}},
      {"other TTL", [](Bytes& p) { --p[8]; }, {2, 1, 2}},
      {"other TOS", [](Bytes& p) { p[1] = 0x10; }, {2, 1, 2}},
      {"IP id out of step", [](Bytes& p) { p[5] += 5; }, {2, 1, 2}},
      {"fragment", [](Bytes& p) { p[6] |= 0x20; }, {2, 1, 2}},
      {"SYN", [](Bytes& p) { p[th + 13] |= 0x02; }, {2, 1, 2}},
      {"RST", [](Bytes& p) { p[th + 13] |= 0x04; }, {2, 1, 2}},
      {"URG", [](Bytes& p) { p[th + 13] |= 0x20; }, {2, 1, 2}},
      {"no payload", [](Bytes& p) { p.resize(20 + 32); }, {2, 1, 2}},
      {"CWR starts a frame", [](Bytes& p) { p[th + 13] |= 0x80; }, {2, 3}},
      {"PSH ends a frame", [](Bytes& p) { p[th + 13] |= 0x08; }, {3, 2}},
      {"FIN ends a frame", [](Bytes& p) { p[th + 13] |= 0x01; }, {3, 2}},
      {"short segment ends a frame", [](Bytes& p) { p.resize(p.size() - 100); }, {3, 2}},
      {"wrong TCP checksum", [](Bytes& p) { p[th + 17] ^= 1; }, {2, 1, 2}, false},
      {"wrong IP checksum", [](Bytes& p) { p[11] ^= 1; }, {2, 1, 2}, false},
  };
  for (const Row& row : rows) {
    std::vector<Bytes> packets = base.kernel;
    row.change(packets[2]);
    // Checksums are refreshed so that only the changed field decides the joining. The two checksum
    // rows skip the refresh, so the wrong checksum itself must stop the join.
    if (row.fix_checksums) refresh(packets[2]);
    const Coalesced out = coalesce(packets);
    std::vector<std::size_t> counts;
    for (const Bytes& f : out.frames) counts.push_back(segments_in(f));
    EXPECT_EQ(counts, row.frames) << row.what;
    // Whatever was joined still splits back into exactly the packets given.
    std::vector<Bytes> again;
    // Splitting every frame built must give back exactly the packets given, changed one included,
    // so joining neither drops nor alters anything.
    for (const Bytes& f : out.frames) {
      Bytes frame = f;
      // A frame of one is a packet as received: give split a plain header.
      for (const Bytes& p : split(frame)) again.push_back(p);
    }
    EXPECT_EQ(again, packets) << row.what;
  }
}

TEST(Coalescer, StopsAFrameBelowSixtyFourKilobytes) {
  const Bytes first = load("tcp4_bulk")[0].kernel[0];
  // 52 bytes of headers (20 for IPv4 plus a 32-byte TCP header with options); the rest is payload.
  const std::size_t payload = first.size() - 52;
  std::vector<Bytes> packets;
  std::uint32_t seq = (std::uint32_t{first[24]} << 24) | (first[25] << 16) | (first[26] << 8) | first[27];
  // Sixty copies with the IP id stepped by one and the sequence number by one payload each, so
  // every packet could join the one before it. Their total exceeds 65535 bytes, so a second frame
  // must start.
  for (int i = 0; i < 60; ++i) {
    Bytes p = first;
    put16(p.data() + 4, static_cast<std::uint16_t>(be16(first.data() + 4) + i));
    const std::uint32_t s = seq + static_cast<std::uint32_t>(i * payload);
    p[24] = s >> 24, p[25] = s >> 16, p[26] = s >> 8, p[27] = static_cast<std::uint8_t>(s);
    refresh(p);
    packets.push_back(p);
  }
  const Coalesced out = coalesce(packets);
  ASSERT_EQ(out.frames.size(), 2u);
  EXPECT_LE(out.frames[0].size() - kVirtioHeaderSize, kMaxPacketSize);
  EXPECT_EQ(segments_in(out.frames[0]) + segments_in(out.frames[1]), 60u);
  // The first frame takes as many whole segments as fit behind one 52-byte header in 65535 bytes.
  // At a payload of 1448, for example, 65483 / 1448 gives 45, leaving 15 for the second frame.
  EXPECT_EQ(segments_in(out.frames[0]), (kMaxPacketSize - 52) / payload);
}

TEST(Coalescer, AsksForRoomWhenItsStorageIsUsedUp) {
  // Two buffers only: the v4 flow (two joined packets) and the v6 flow take both, leaving none for
  // the UDP packet.
  Buffers storage(2, kMaxFrameSize);
  Coalescer c(storage.spans);
  const Case v4 = load("tcp4_bulk")[0];
  const Case v6 = load("tcp6_bulk")[0];
  // The first packet cut from a UDP GSO frame cannot join a TCP frame, so it needs a buffer of its
  // own.
  const Bytes udp = split(load("udp4_gso")[0].frame)[0];
  EXPECT_TRUE(c.add(v4.kernel[0]));
  EXPECT_TRUE(c.add(v4.kernel[1]));  // joins
  EXPECT_TRUE(c.add(v6.kernel[0]));
  EXPECT_FALSE(c.add(udp));  // needs a third frame
  c.finish();
  EXPECT_EQ(c.frame_count(), 2u);
  c.clear();
  // After clear the storage is free again, and the lone UDP packet goes out behind an all-zero
  // virtio header.
  EXPECT_TRUE(c.add(udp));
  c.finish();
  ASSERT_EQ(c.frame_count(), 1u);
  EXPECT_EQ(read_virtio_header(c.frame(0).data()), VirtioHeader{});
}

TEST(SplitFrame, RefusesFramesThatDoNotAddUp) {
  const Bytes good = load("tcp4_bulk")[0].frame;
  struct Row {
    const char* what;
    void (*change)(Bytes&);
    SplitError error;
  };
  // Each row damages a copy of a good TCPv4 frame. Bytes 0–9 are the little-endian virtio header:
  // flags at 0, gso_type at 1, hdr_len at 2, gso_size at 4, csum_start at 6 and csum_offset at 8.
  // The IP packet starts at byte 10.
  const Row rows[] = {
      {"shorter than a header", [](Bytes& f) { f.resize(6); }, SplitError::Malformed},
      {"header only", [](Bytes& f) { f.resize(kVirtioHeaderSize); }, SplitError::Malformed},
      {"TCPv4 type on IPv6", [](Bytes& f) { f[10] = 0x60; }, SplitError::Unsupported},
      {"old UDP fragmentation", [](Bytes& f) { f[1] = kGsoUdp; }, SplitError::Unsupported},
      {"unknown type", [](Bytes& f) { f[1] = 9; }, SplitError::Unsupported},
      {"zero segment size", [](Bytes& f) { f[4] = f[5] = 0; }, SplitError::Malformed},
      {"checksum start elsewhere", [](Bytes& f) { f[6] = 24; }, SplitError::Malformed},
      {"no checksum flag", [](Bytes& f) { f[0] = 0; }, SplitError::Malformed},
      {"TCP header past the end", [](Bytes& f) { f.resize(kVirtioHeaderSize + 30); }, SplitError::Malformed},
      {"TCP data offset past the end", [](Bytes& f) { f.resize(kVirtioHeaderSize + 40); f[10 + 32] = 0xf0; },
       SplitError::Malformed},
      {"IP header length past the end", [](Bytes& f) { f.resize(kVirtioHeaderSize + 24); f[10] = 0x4f; },
       SplitError::Malformed},
      {"a fragment", [](Bytes& f) { f[10 + 6] |= 0x20; }, SplitError::Malformed},
      {"plain frame, checksum field past the end", [](Bytes& f) { f[1] = 0; f[6] = 0xff; f[7] = 0xff; },
       SplitError::Malformed},
  };
  for (const Row& row : rows) {
    Bytes frame = good;
    row.change(frame);
    SCOPED_TRACE(row.what);
    split(frame, row.error);
  }
  // 600-byte buffers are smaller than the fixture's packets, and zero buffers leave nowhere to
  // write even the first packet.
  Buffers small(8, 600);
  EXPECT_EQ(split_frame(good, small.spans, small.sizes).error, SplitError::BufferTooSmall);
  Buffers none(0, 2048);
  EXPECT_EQ(split_frame(good, none.spans, none.sizes).error, SplitError::TooManySegments);
}

TEST(SplitFrame, CutsAFrameInRoundsWhenBuffersRunShort) {
  // Ten packets are cut three at a time. The rounds at first 0, 3, 6 and 9 write 3, 3, 3 and 1
  // packets, each reporting total 10. A call with first equal to total is refused.
  const Case c = load("tcp4_bulk")[3];
  ASSERT_EQ(c.kernel.size(), 10u);
  const Bytes frame = forwarded(c.frame);
  Buffers three(3, 2048);
  std::vector<Bytes> packets;
  for (std::size_t first = 0;;) {
    const SplitResult r = split_frame(frame, three.spans, three.sizes, first);
    ASSERT_EQ(r.error, SplitError::None);
    EXPECT_EQ(r.total, 10u);
    for (std::size_t i = 0; i < r.count; ++i) packets.push_back(three.packet(i));
    first += r.count;
    if (first == r.total) break;
  }
  EXPECT_EQ(packets, c.kernel);
  EXPECT_EQ(split_frame(frame, three.spans, three.sizes, 10).error, SplitError::TooManySegments);
}

}  // namespace
}  // namespace quorvel::tunnel::offload
