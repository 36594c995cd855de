/*
 * Tests the DNS filter end to end on hand-built packets. dns_query and ipv4_udp assemble a DNS
 * message and its IPv4/UDP wrapping byte by byte, and the PacketShape fields break one header
 * field at a time. The fixture fills the three domain sets and switches filtering on. A table test
 * checks, for each packet, whether it passes or is answered and how each counter moves. The other
 * tests check the exact bytes of an A reply, an AAAA answer and the refusals of
 * wrap_dns_reply_ipv4.
 */
#include "dns_filter/dns_filter.h"
#include "util/testing/run_sync.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <vector>

namespace quorvel::dns_filter {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& out, unsigned value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// The DNS message of a query for `name`, labels split at ".".
Bytes dns_query(const std::string& name, unsigned qtype = packet::kTypeA, unsigned id = 0xBEEF,
                unsigned qdcount = 1, unsigned flags = 0x0100) {
  Bytes out;
  // The header is ID, flags (the default 0x0100 sets only recursion desired) and QDCOUNT, followed
  // by zero answer, authority and additional counts.
  put16(out, id);
  put16(out, flags);
  put16(out, qdcount);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  std::size_t start = 0;
  // Each pass writes one length-prefixed label, so "x.ads" gives 1 'x' 3 'ads'. The loop ends once
  // start passes the end of the name.
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<std::uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  // The zero length byte ends the name; QTYPE and QCLASS 1 (IN) follow.
  out.push_back(0);
  put16(out, qtype);
  put16(out, 1);
  return out;
}

// The defaults give a valid IPv4/UDP query to port 53. Each field changes one header field, to
// build a case the parser must refuse or accept.
struct PacketShape {
  unsigned version = 4;
  unsigned ihl = 5;
  unsigned protocol = 17;
  unsigned dst_port = 53;
  unsigned fragment = 0;        // flags and offset word
  int total_length_delta = 0;   // added to the true total length
  int udp_length_delta = 0;     // added to the true UDP length
};

// An IPv4/UDP packet from 10.66.0.2:40000 to 1.1.1.1:dst_port carrying `payload`.
Bytes ipv4_udp(const Bytes& payload, PacketShape shape = {}) {
  // At least 20 bytes are laid out even for ihl 4, so that case is refused by the parser's
  // header-length check rather than by a short buffer.
  const std::size_t header = std::max<std::size_t>(shape.ihl, 5) * 4;
  Bytes out(header, 0);
  out[0] = static_cast<std::uint8_t>((shape.version << 4) | shape.ihl);
  const std::size_t total = header + 8 + payload.size();
  out[2] = static_cast<std::uint8_t>((total + shape.total_length_delta) >> 8);
  out[3] = static_cast<std::uint8_t>(total + shape.total_length_delta);
  // Identification 0x1234 is what the reply test expects to find copied. The header checksum at
  // bytes 10 and 11 stays zero.
  out[4] = 0x12;
  out[5] = 0x34;
  out[6] = static_cast<std::uint8_t>(shape.fragment >> 8);
  out[7] = static_cast<std::uint8_t>(shape.fragment);
  out[8] = 128;
  out[9] = static_cast<std::uint8_t>(shape.protocol);
  const std::uint8_t src[] = {10, 66, 0, 2}, dst[] = {1, 1, 1, 1};
  std::copy(std::begin(src), std::end(src), out.begin() + 12);
  std::copy(std::begin(dst), std::end(dst), out.begin() + 16);
  for (std::size_t i = 20; i < header; ++i) out[i] = 0x01;  // NOP options
  // Source port 40000 (0x9C40) is the port the reply must go back to. UDP checksum 0x5555 is a
  // non-zero value that the reply must clear.
  put16(out, 40000);
  put16(out, shape.dst_port);
  put16(out, static_cast<unsigned>(8 + payload.size() + shape.udp_length_delta));
  put16(out, 0x5555);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Builds count labels ending in `last`: labels(3, "tracker") is "a.a.tracker". 128 labels is the
// parser's limit and 129 is one past it.
std::string labels(int count, const std::string& last) {
  std::string name;
  for (int i = 0; i < count - 1; ++i) name += "a.";
  return name + last;
}

using testing::run_sync;

class DnsFilterTest : public ::testing::Test {
 protected:
  // Blocks everything at or below ads.example and tracker, except names at or below ok.ads.example
  // or exact.ads.example. It then switches filtering on.
  DnsFilterTest() {
    blocked_ = {"ads.example", "tracker"};
    allowed_ = {"ok.ads.example"};
    extra_allowed_ = {"exact.ads.example"};
    run_sync([this]() -> boost::asio::awaitable<void> {
      *co_await filter_.blocked_domains->write() = blocked_;
      *co_await filter_.allowed_domains->write() = allowed_;
      *co_await filter_.extra_allowed_domains->write() = extra_allowed_;
      *co_await filter_.filtering_enabled->write() = true;
    }());
  }

  std::optional<Bytes> filter(const Bytes& ip_packet) { return run_sync(filter_dns_packet(filter_, ip_packet)); }

  DnsFilter filter_;
  DomainSet blocked_, allowed_, extra_allowed_;
};

enum class Outcome { Pass, AnswerA, AnswerAaaa, NxDomain };

TEST_F(DnsFilterTest, DecidesEachPacketAndCountsWhatItParsed) {
  Bytes pointer_name = dns_query("x.ads.example");
  // 0xC0 is also 192, the lowest length byte the parser refuses.
  pointer_name[12] = 0xC0;  // the first length byte becomes a compression pointer
  Bytes bad_utf8 = dns_query("zz.ads.example");
  bad_utf8[13] = 0xC3;  // a lead byte followed by "z"
  Bytes length_192 = dns_query("x.ads.example");
  length_192[12] = 192;
  Bytes no_qclass = dns_query("x.ads.example");
  no_qclass.resize(no_qclass.size() - 2);
  // The first length byte becomes zero and the 'x' is removed, so the name has no labels.
  Bytes root_name = dns_query("x");
  root_name[12] = 0;
  root_name.erase(root_name.begin() + 13);
  Bytes tcp_like = ipv4_udp(dns_query("x.ads.example"), {.protocol = 6});
  Bytes ipv6 = ipv4_udp(dns_query("x.ads.example"), {.version = 6});
  Bytes short_packet = ipv4_udp({0xBE, 0xEF, 0x01, 0x00});  // 32 bytes
  Bytes claims_long_header = ipv4_udp(dns_query("x.ads.example"));
  claims_long_header[0] = 0x4F;  // 60 bytes of header in a 20-byte one

  // `seen` is how far queries_seen should move. It is 1 exactly when dns_query_payload and
  // parse_dns_query both succeed, whether or not the name is then blocked.
  const struct {
    const char* what;
    Bytes packet;
    Outcome outcome;
    std::uint64_t seen;
  } cases[] = {
      {"mixed case below a blocked entry", ipv4_udp(dns_query("WWW.Ads.Example")), Outcome::AnswerA, 1},
      {"AAAA", ipv4_udp(dns_query("ads.example", packet::kTypeAaaa)), Outcome::AnswerAaaa, 1},
      {"MX gets NXDOMAIN", ipv4_udp(dns_query("mail.ads.example", 15)), Outcome::NxDomain, 1},
      {"single-label entry blocks below it", ipv4_udp(dns_query("foo.bar.tracker")), Outcome::AnswerA, 1},
      {"first allow set wins", ipv4_udp(dns_query("x.ok.ads.example")), Outcome::Pass, 1},
      {"second allow set, exact name", ipv4_udp(dns_query("exact.ads.example")), Outcome::Pass, 1},
      {"parent of a blocked entry", ipv4_udp(dns_query("example")), Outcome::Pass, 1},
      {"suffix without a label boundary", ipv4_udp(dns_query("notads.example")), Outcome::Pass, 1},
      {"128 labels parse", ipv4_udp(dns_query(labels(128, "tracker"))), Outcome::AnswerA, 1},
      {"129 labels", ipv4_udp(dns_query(labels(129, "tracker"))), Outcome::Pass, 0},
      {"label of 100 bytes", ipv4_udp(dns_query(std::string(100, 'q') + ".tracker")), Outcome::AnswerA, 1},
      {"length byte 192", ipv4_udp(length_192), Outcome::Pass, 0},
      {"compression pointer", ipv4_udp(pointer_name), Outcome::Pass, 0},
      {"label not UTF-8", ipv4_udp(bad_utf8), Outcome::Pass, 0},
      {"QDCOUNT 2", ipv4_udp(dns_query("x.ads.example", 1, 1, 2)), Outcome::Pass, 0},
      {"a response", ipv4_udp(dns_query("x.ads.example", 1, 1, 1, 0x8180)), Outcome::Pass, 0},
      {"root name", ipv4_udp(root_name), Outcome::Pass, 0},
      {"QCLASS cut off", ipv4_udp(no_qclass), Outcome::Pass, 0},
      {"TCP", tcp_like, Outcome::Pass, 0},
      {"IPv6", ipv6, Outcome::Pass, 0},
      {"port 5353", ipv4_udp(dns_query("x.ads.example"), {.dst_port = 5353}), Outcome::Pass, 0},
      {"under 40 bytes", short_packet, Outcome::Pass, 0},
      {"header length 4 words", ipv4_udp(dns_query("x.ads.example"), {.ihl = 4}), Outcome::Pass, 0},
      {"more fragments", ipv4_udp(dns_query("x.ads.example"), {.fragment = 0x2000}), Outcome::Pass, 0},
      {"later fragment", ipv4_udp(dns_query("x.ads.example"), {.fragment = 0x0010}), Outcome::Pass, 0},
      {"don't-fragment is fine", ipv4_udp(dns_query("x.ads.example"), {.fragment = 0x4000}), Outcome::AnswerA, 1},
      {"total length past the end", ipv4_udp(dns_query("x.ads.example"), {.total_length_delta = 1}), Outcome::Pass, 0},
      {"UDP length past the end", ipv4_udp(dns_query("x.ads.example"), {.udp_length_delta = 1}), Outcome::Pass, 0},
      {"IPv4 options", ipv4_udp(dns_query("x.ads.example"), {.ihl = 7}), Outcome::AnswerA, 1},
      {"header length past the lengths", claims_long_header, Outcome::Pass, 0},
  };
  // Counters are compared as differences, so each case stands alone even though all cases share
  // one fixture.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto seen_before = filter_.queries_seen->load();
    const auto blocked_before = filter_.queries_blocked->load();
    const auto reply = filter(c.packet);
    EXPECT_EQ(filter_.queries_seen->load() - seen_before, c.seen);
    EXPECT_EQ(filter_.queries_blocked->load() - blocked_before, c.outcome == Outcome::Pass ? 0u : 1u);
    if (c.outcome == Outcome::Pass) {
      EXPECT_FALSE(reply.has_value());
      continue;
    }
    ASSERT_TRUE(reply.has_value());
    // The reply copies the query's IPv4 header, so its length comes from the query's first byte.
    // The DNS message starts after that header and the 8-byte UDP header.
    const std::size_t header = (c.packet[0] & 0x0F) * 4;
    const std::uint8_t* dns = reply->data() + header + 8;
    const unsigned flags = (dns[2] << 8) | dns[3];
    const unsigned ancount = (dns[6] << 8) | dns[7];
    // 0x8180 is a response with recursion desired and available. 0x8183 adds response code 3,
    // NXDOMAIN, which carries no answer record.
    EXPECT_EQ(flags, c.outcome == Outcome::NxDomain ? 0x8183u : 0x8180u);
    EXPECT_EQ(ancount, c.outcome == Outcome::NxDomain ? 0u : 1u);
    // An AAAA answer ends in 16 zero bytes, so its RDLENGTH sits 18 and 17 bytes from the end.
    if (c.outcome == Outcome::AnswerAaaa) {
      EXPECT_EQ((reply->end()[-18] << 8) | reply->end()[-17], 16);  // RDLENGTH
    }
  }
}

// The switch is read before anything is parsed, so a packet that would be blocked is neither
// answered nor counted.
TEST_F(DnsFilterTest, SwitchedOffCountsAndAnswersNothing) {
  run_sync([this]() -> boost::asio::awaitable<void> { *co_await filter_.filtering_enabled->write() = false; }());
  EXPECT_FALSE(filter(ipv4_udp(dns_query("x.ads.example"))).has_value());
  EXPECT_EQ(filter_.queries_seen->load(), 0u);
  EXPECT_EQ(filter_.queries_blocked->load(), 0u);
}

TEST_F(DnsFilterTest, AnswerForAIsTheQueryTurnedAround) {
  // The question uses mixed case: the lookup lowercases the name, while the reply echoes the bytes
  // unchanged. ihl 6 below adds 4 option bytes, which gives h = 24.
  const Bytes question_and_header = dns_query("Ads.Example", packet::kTypeA, 0x1234);
  const Bytes query = ipv4_udp(question_and_header, {.ihl = 6});
  const auto reply = filter(query);
  ASSERT_TRUE(reply.has_value());

  const Bytes question(question_and_header.begin() + 12, question_and_header.end());
  Bytes expected_dns = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
  expected_dns.insert(expected_dns.end(), question.begin(), question.end());  // as received, case kept
  // The record is the name as pointer C0 0C to offset 12, type A, class IN, TTL 60, RDLENGTH 4 and
  // address 0.0.0.0.
  const Bytes record = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 0, 0, 0, 0};
  expected_dns.insert(expected_dns.end(), record.begin(), record.end());

  // expected_dns is 12 + 17 bytes of question + 16 bytes of record = 45, so the reply is 24 + 8 +
  // 45 = 77 bytes and its UDP length is 53.
  const std::size_t h = 24;
  ASSERT_EQ(reply->size(), h + 8 + expected_dns.size());
  EXPECT_EQ(Bytes(reply->begin() + h + 8, reply->end()), expected_dns);
  // IPv4: options kept, length, TTL 64, addresses swapped, checksum verifies.
  EXPECT_EQ(Bytes(reply->begin() + 20, reply->begin() + 24), Bytes(query.begin() + 20, query.begin() + 24));
  EXPECT_EQ(((*reply)[2] << 8) | (*reply)[3], static_cast<int>(reply->size()));
  EXPECT_EQ((*reply)[8], 64);
  EXPECT_EQ(Bytes(reply->begin() + 12, reply->begin() + 16), (Bytes{1, 1, 1, 1}));
  EXPECT_EQ(Bytes(reply->begin() + 16, reply->begin() + 20), (Bytes{10, 66, 0, 2}));
  EXPECT_EQ((*reply)[4], 0x12);  // identification kept
  // Summing a header that already holds its checksum gives zero when that checksum is right.
  EXPECT_EQ(packet::ipv4_header_checksum(std::span(*reply).first(h)), 0);
  // UDP: ports swapped, length, no checksum.
  EXPECT_EQ(Bytes(reply->begin() + h, reply->begin() + h + 8),
            (Bytes{0, 53, 0x9C, 0x40, 0, static_cast<std::uint8_t>(8 + expected_dns.size()), 0, 0}));
}

// Runs parse_dns_query on a bare DNS message. The answer is header, question, a 12-byte record
// head and 16 zero bytes, 28 bytes in all after the question.
TEST(DnsPacket, AaaaAnswerCarriesSixteenZeroBytes) {
  const auto query = packet::parse_dns_query(dns_query("v6.example", packet::kTypeAaaa, 7));
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(query->qname, "v6.example");
  const Bytes answer = packet::build_blocked_dns_answer(*query);
  ASSERT_EQ(answer.size(), 12 + query->question.size() + 28);
  const Bytes record_head = {0xC0, 0x0C, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16};
  const std::size_t at = 12 + query->question.size();
  EXPECT_EQ(Bytes(answer.begin() + at, answer.begin() + at + 12), record_head);
  EXPECT_EQ(Bytes(answer.begin() + at + 12, answer.end()), Bytes(16, 0));
}

// The first call claims 60 bytes of header in a 47-byte packet; the second claims 16, below the
// minimum of 20. Both are refused before any reply is built.
TEST(DnsPacket, ReplyIsRefusedWhenTheQueryHeaderDoesNotFit) {
  Bytes query = ipv4_udp(dns_query("x.example"));
  query[0] = 0x4F;  // 60-byte header claimed by a packet of 47 bytes
  query.resize(47);
  EXPECT_FALSE(packet::wrap_dns_reply_ipv4(query, Bytes(12, 0)).has_value());
  query[0] = 0x44;
  EXPECT_FALSE(packet::wrap_dns_reply_ipv4(query, Bytes(12, 0)).has_value());
}

}  // namespace
}  // namespace quorvel::dns_filter
