// DNS and IPv4 packet work of the in-tunnel DNS filter: finding a plain DNS
// query (IPv4, UDP, port 53) in a packet read from the adapter, parsing its
// question, building the synthesised answer for a blocked name (A 0.0.0.0,
// AAAA ::, NXDOMAIN for every other type) and wrapping that answer in an
// IPv4/UDP reply addressed back to the asker. Pure functions over bytes.
//
//   if (auto payload = dns_query_payload(packet)) {
//     if (auto query = parse_dns_query(*payload)) {
//       auto reply = wrap_dns_reply_ipv4(packet, build_blocked_dns_answer(*query));
//       ...  // write *reply into the adapter
//     }
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::dns_filter::packet {

inline constexpr std::size_t kMinQueryPacket = 40;  // IPv4 header + UDP header + DNS header
inline constexpr std::size_t kMaxLabels = 128;
inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint32_t kBlockedAnswerTtl = 60;

struct DnsQuery {
  std::string qname;                    // labels joined by ".", lower case
  std::vector<std::uint8_t> question;   // the question section as received
  std::uint16_t query_id = 0;
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
};

// The UDP payload of `packet` when it is a well-formed, unfragmented IPv4/UDP
// datagram of at least 40 bytes to port 53 with a non-empty payload; nothing
// otherwise. Header length below 5 words, any fragment, and IPv4 or UDP
// lengths that point past the end are refused before anything behind them is
// read. Does not allocate.
std::optional<std::span<const std::uint8_t>> dns_query_payload(std::span<const std::uint8_t> packet);

// The question of a standard query with exactly one question; nothing when
// the payload is a response, is short, or its name is the root, is longer
// than 128 labels, uses a compression pointer or holds a label that is not
// valid UTF-8.
std::optional<DnsQuery> parse_dns_query(std::span<const std::uint8_t> payload);

// The DNS message answering `query` for a blocked name.
std::vector<std::uint8_t> build_blocked_dns_answer(const DnsQuery& query);

// `answer` as an IPv4/UDP packet from the query's destination back to its
// source (TTL 64, header checksum set, no UDP checksum); nothing when the
// query packet is not a usable IPv4 header or the reply would not fit.
std::optional<std::vector<std::uint8_t>> wrap_dns_reply_ipv4(std::span<const std::uint8_t> query_packet,
                                                             std::span<const std::uint8_t> answer);

// The ones'-complement checksum of an IPv4 header whose checksum field is zero.
std::uint16_t ipv4_header_checksum(std::span<const std::uint8_t> header);

}  // namespace quorvel::dns_filter::packet
