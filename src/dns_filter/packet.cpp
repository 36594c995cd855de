/*
 * Walks raw bytes, checking bounds before each read. dns_query_payload narrows an IPv4 packet to
 * its UDP payload without copying, and parse_dns_query turns that payload into a DnsQuery.
 * build_blocked_dns_answer makes a DNS message from the DnsQuery alone, and wrap_dns_reply_ipv4
 * puts that message in a reply built from the query packet's headers. The functions share no
 * state.
 */
#include "dns_filter/packet.h"

#include <algorithm>

namespace quorvel::dns_filter::packet {

namespace {

constexpr std::size_t kIpv4MinHeader = 20;
constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kDnsHeader = 12;
constexpr std::uint8_t kProtocolUdp = 17;
constexpr std::uint16_t kDnsPort = 53;
constexpr std::size_t kMaxIpv4Packet = 65535;

std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void write16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<std::uint8_t>(value >> 8);
  out[at + 1] = static_cast<std::uint8_t>(value);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::span<const std::uint8_t> text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint8_t lead = text[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      // Each limit narrows only the second byte: E0 needs A0 or more, ED allows at most 9F, F0
      // needs at least 90 and F4 allows at most 8F. For example, E0 80 80 fails at its first 80.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra, so that index must be below the size. A
    // multi-byte lead as the label's last byte fails here.
    if (i + extra >= text.size()) return false;
    if (text[i + 1] < low || text[i + 1] > high) return false;
    for (std::size_t k = 2; k <= extra; ++k) {
      if (text[i + k] < 0x80 || text[i + k] > 0xBF) return false;
    }
    i += extra + 1;
  }
  return true;
}

char ascii_lower(std::uint8_t c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

}  // namespace

std::optional<std::span<const std::uint8_t>> dns_query_payload(std::span<const std::uint8_t> packet) {
  // The 40-byte floor makes bytes 0 to 9 readable before any length field is trusted.
  if (packet.size() < kMinQueryPacket) return std::nullopt;
  if ((packet[0] >> 4) != 4) return std::nullopt;
  if (packet[9] != kProtocolUdp) return std::nullopt;
  const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
  if (header < kIpv4MinHeader) return std::nullopt;
  // More-fragments flag or a fragment offset: only a whole datagram holds a
  // UDP header and a complete query.
  if ((read16(packet, 6) & 0x3FFF) != 0) return std::nullopt;
  const std::size_t total = read16(packet, 2);
  // total fits the buffer and leaves room for the UDP header, so the reads at header + 2 and
  // header + 4 stay inside. A 59-byte packet claiming IHL 15 fails here, because 59 < 60 + 8.
  if (total > packet.size() || total < header + kUdpHeader) return std::nullopt;
  if (read16(packet, header + 2) != kDnsPort) return std::nullopt;
  const std::size_t udp_length = read16(packet, header + 4);
  if (udp_length < kUdpHeader || header + udp_length > total) return std::nullopt;
  // Eight bytes is a UDP header with an empty payload, which leaves nothing to parse.
  if (udp_length == kUdpHeader) return std::nullopt;
  return packet.subspan(header + kUdpHeader, udp_length - kUdpHeader);
}

std::optional<DnsQuery> parse_dns_query(std::span<const std::uint8_t> payload) {
  if (payload.size() < kDnsHeader) return std::nullopt;
  if ((payload[2] & 0x80) != 0) return std::nullopt;  // a response
  // Exactly one question is allowed, so the question section ends where this question's QCLASS
  // ends.
  if (read16(payload, 4) != 1) return std::nullopt;

  DnsQuery query;
  std::size_t labels = 0;
  std::size_t p = kDnsHeader;
  for (;;) {
    if (p >= payload.size()) return std::nullopt;
    // Only lengths below 192 are taken as labels, so a label of up to 191 bytes passes. Each
    // length is checked against the payload before its label is read.
    const std::uint8_t length = payload[p];
    if (length == 0) {
      if (labels == 0) return std::nullopt;  // the root name
      break;
    }
    if (length >= 192) return std::nullopt;  // compression pointer or reserved form
    if (p + 1 + length > payload.size()) return std::nullopt;
    const auto label = payload.subspan(p + 1, length);
    if (!valid_utf8(label)) return std::nullopt;
    if (++labels > kMaxLabels) return std::nullopt;
    if (!query.qname.empty()) query.qname.push_back('.');
    // ASCII letters are lowercased for qname, and bytes above 0x7F are kept as they are.
    // `question` keeps the original case.
    for (std::uint8_t c : label) query.qname.push_back(ascii_lower(c));
    p += 1 + length;
  }
  // After the loop p is at the name's zero byte. QTYPE and QCLASS fill p + 1 to p + 4, so p + 4
  // must be a valid index, and the question runs from offset 12 to p + 5.
  if (p + 4 >= payload.size()) return std::nullopt;
  query.question.assign(payload.begin() + kDnsHeader, payload.begin() + static_cast<std::ptrdiff_t>(p + 5));
  query.query_id = read16(payload, 0);
  query.qtype = read16(payload, p + 1);
  query.qclass = read16(payload, p + 3);
  return query;
}

std::vector<std::uint8_t> build_blocked_dns_answer(const DnsQuery& query) {
  // rdata is 4 for A and 16 otherwise, but only A and AAAA use it. Other types get a header and
  // the question only.
  const bool address = query.qtype == kTypeA || query.qtype == kTypeAaaa;
  const std::size_t rdata = query.qtype == kTypeA ? 4 : 16;
  std::vector<std::uint8_t> out;
  out.reserve(kDnsHeader + query.question.size() + (address ? 12 + rdata : 0));
  put16(out, query.query_id);
  put16(out, address ? 0x8180 : 0x8183);
  put16(out, 1);                // QDCOUNT
  put16(out, address ? 1 : 0);  // ANCOUNT
  put16(out, 0);                // NSCOUNT
  put16(out, 0);                // ARCOUNT
  out.insert(out.end(), query.question.begin(), query.question.end());
  if (address) {
    put16(out, 0xC00C);  // the question's name
    put16(out, query.qtype);
    put16(out, 1);  // IN
    put16(out, static_cast<std::uint16_t>(kBlockedAnswerTtl >> 16));
    put16(out, static_cast<std::uint16_t>(kBlockedAnswerTtl));
    put16(out, static_cast<std::uint16_t>(rdata));
    out.insert(out.end(), rdata, 0);  // 0.0.0.0 or ::
  }
  return out;
}

std::uint16_t ipv4_header_checksum(std::span<const std::uint8_t> header) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < header.size(); i += 2) sum += read16(header, i);
  if (header.size() % 2 != 0) sum += static_cast<std::uint32_t>(header.back()) << 8;
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  // Carries are folded back into 16 bits before complementing. A header whose stored checksum is
  // right sums to FFFF, so the result is 0.
  return static_cast<std::uint16_t>(~sum);
}

std::optional<std::vector<std::uint8_t>> wrap_dns_reply_ipv4(std::span<const std::uint8_t> query_packet,
                                                             std::span<const std::uint8_t> answer) {
  if (query_packet.size() < kIpv4MinHeader + kUdpHeader) return std::nullopt;
  const std::size_t header = static_cast<std::size_t>(query_packet[0] & 0x0F) * 4;
  // The copied header and the ports read after it must lie inside the query.
  if (header < kIpv4MinHeader || header + kUdpHeader > query_packet.size()) return std::nullopt;
  const std::size_t length = header + kUdpHeader + answer.size();
  if (length > kMaxIpv4Packet) return std::nullopt;

  std::vector<std::uint8_t> reply(length, 0);
  // The whole query header is copied, options and identification included. Only the fields below
  // are rewritten.
  std::copy_n(query_packet.begin(), header, reply.begin());
  write16(reply, 2, static_cast<std::uint16_t>(length));
  // Source and destination addresses are swapped, so the reply comes from the server that was
  // asked and goes back to the asker.
  std::copy_n(query_packet.begin() + 16, 4, reply.begin() + 12);
  std::copy_n(query_packet.begin() + 12, 4, reply.begin() + 16);
  reply[8] = 64;
  // The copied checksum is zeroed so it is not summed into the new one. The new checksum is
  // computed last because it covers the rewritten length, TTL and addresses.
  write16(reply, 10, 0);
  write16(reply, 10, ipv4_header_checksum(std::span(reply).first(header)));

  // The ports are swapped. A UDP checksum of 0 means none over IPv4.
  write16(reply, header, read16(query_packet, header + 2));
  write16(reply, header + 2, read16(query_packet, header));
  write16(reply, header + 4, static_cast<std::uint16_t>(answer.size() + kUdpHeader));
  write16(reply, header + 6, 0);
  std::copy(answer.begin(), answer.end(), reply.begin() + static_cast<std::ptrdiff_t>(header + kUdpHeader));
  return reply;
}

}  // namespace quorvel::dns_filter::packet
