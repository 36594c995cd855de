/*
 * Decides one packet read from the adapter. filter_dns_packet checks the switch, uses packet.h to
 * find and parse a plain query, counts it, asks dns_query_is_blocked and, when the name is
 * blocked, wraps the synthesised answer as a reply. The switch and each domain set are read under
 * their own async read lock, and each lock is released before the next is taken.
 */
#include "dns_filter/dns_filter.h"


#include "util/log.h"

namespace quorvel::dns_filter {

namespace {

const log::Logger kLog{"quorvel_client_lib::dns_filter"};

boost::asio::awaitable<bool> enabled(DnsFilter& filter) {
  auto guard = co_await filter.filtering_enabled->read();
  co_return *guard;
}

boost::asio::awaitable<bool> contains(SharedDomainSet& set, std::string_view name) {
  auto guard = co_await set.read();
  co_return domain_set_contains(name, *guard);
}

}  // namespace

// Strips one leading label per pass, so "foo.bar.tracker" is tried as itself, then "bar.tracker",
// then "tracker". Only whole labels are cut, so "notads.example" never becomes "ads.example".
bool domain_set_contains(std::string_view name, const DomainSet& set) {
  for (;;) {
    if (set.find(name) != set.end()) return true;
    const auto dot = name.find('.');
    if (dot == std::string_view::npos) return false;
    name.remove_prefix(dot + 1);
  }
}

boost::asio::awaitable<bool> dns_query_is_blocked(DnsFilter& filter, const DnsQuery& query) {
  if (!co_await enabled(filter)) co_return false;
  std::string name = query.qname;
  // ASCII only, whatever the process locale: other bytes are compared as sent.
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (co_await contains(*filter.allowed_domains, name)) co_return false;
  if (co_await contains(*filter.extra_allowed_domains, name)) co_return false;
  co_return co_await contains(*filter.blocked_domains, name);
}

boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> filter_dns_packet(
    DnsFilter& filter, std::span<const std::uint8_t> ip_packet) {
  if (!co_await enabled(filter)) co_return std::nullopt;
  const auto payload = packet::dns_query_payload(ip_packet);
  if (!payload) co_return std::nullopt;
  const auto query = packet::parse_dns_query(*payload);
  if (!query) co_return std::nullopt;
  // Counted only once the query parses, so a disabled filter or a packet that fails to parse moves
  // neither counter.
  filter.queries_seen->fetch_add(1, std::memory_order_relaxed);
  if (!co_await dns_query_is_blocked(filter, *query)) co_return std::nullopt;
  filter.queries_blocked->fetch_add(1, std::memory_order_relaxed);
  kLog.debug("DNS query blocked", {{"domain", query->qname}});
  co_return packet::wrap_dns_reply_ipv4(ip_packet, packet::build_blocked_dns_answer(*query));
}

}  // namespace quorvel::dns_filter
