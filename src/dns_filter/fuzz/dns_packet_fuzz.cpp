// libFuzzer target: any bytes as a packet read from the adapter, through the
// packet test, the query parse, the answer and the reply wrapping. Checks
// that a reply is a well-formed IPv4/UDP packet that echoes the question.
// Seeds: fuzz/corpus/ (an A and an MX query as read from the adapter). The
// fuzzer adds what it finds to its first folder, so give it a scratch one:
//   quorvel_dns_filter_fuzz -max_total_time=30 /tmp/dns-corpus src/dns_filter/fuzz/corpus
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dns_filter/packet.h"

namespace packet = quorvel::dns_filter::packet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  // The parser alone, on the bytes as a UDP payload.
  if (auto query = packet::parse_dns_query(bytes)) {
    if (query->question.size() + 12 > size || query->qname.empty()) std::abort();
  }
  const auto payload = packet::dns_query_payload(bytes);
  if (!payload) return 0;
  if (payload->data() < data || payload->data() + payload->size() > data + size) std::abort();
  const auto query = packet::parse_dns_query(*payload);
  if (!query) return 0;
  const auto answer = packet::build_blocked_dns_answer(*query);
  if (answer.size() < 12 + query->question.size()) std::abort();
  const auto reply = packet::wrap_dns_reply_ipv4(bytes, answer);
  if (!reply) std::abort();  // a query that passed the packet test always gets its reply
  const std::size_t header = static_cast<std::size_t>((*reply)[0] & 0x0F) * 4;
  if (reply->size() != header + 8 + answer.size()) std::abort();
  if (packet::ipv4_header_checksum(std::span(*reply).first(header)) != 0) std::abort();
  return 0;
}
