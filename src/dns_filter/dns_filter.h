// DnsFilter: the optional DNS stage of the packet loop. A plain DNS query
// (IPv4, UDP, port 53) read from the adapter whose name is on the block set
// and on neither allow set is answered inside the machine (A 0.0.0.0,
// AAAA ::, NXDOMAIN for other types) and never reaches the relay; every other
// packet passes unchanged.
//
//   auto filter = std::make_shared<DnsFilter>();
//   (co_await filter->blocked_domains->write())->insert("ads.example");
//   *co_await filter->filtering_enabled->write() = true;
//   if (auto reply = co_await filter_dns_packet(*filter, packet)) {
//     write_to_adapter(*reply);   // the query goes no further
//   }
//
// Names are matched lower case without a trailing dot; an entry matches the
// name itself and every name below it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "dns_filter/packet.h"
#include "util/async_rw_lock.h"

namespace quorvel::dns_filter {

using packet::DnsQuery;

// Hashes by string_view, so looking up a suffix of a name allocates nothing.
struct DomainHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using DomainSet = std::unordered_set<std::string, DomainHash, std::equal_to<>>;
using SharedDomainSet = AsyncRwLock<DomainSet>;

struct DnsFilter {
  std::shared_ptr<SharedDomainSet> blocked_domains = std::make_shared<SharedDomainSet>();
  std::shared_ptr<SharedDomainSet> extra_allowed_domains = std::make_shared<SharedDomainSet>();
  std::shared_ptr<SharedDomainSet> allowed_domains = std::make_shared<SharedDomainSet>();
  std::shared_ptr<AsyncRwLock<bool>> filtering_enabled = std::make_shared<AsyncRwLock<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> queries_seen = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> queries_blocked = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The answer to write into the adapter, or nothing: the packet goes on to
// encryption.
boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> filter_dns_packet(
    DnsFilter& filter, std::span<const std::uint8_t> ip_packet);

// The first allow set, then the second, then the block set, each under its
// own read lock.
boost::asio::awaitable<bool> dns_query_is_blocked(DnsFilter& filter, const DnsQuery& query);

// Whether `set` holds `name` or a name it lies below ("a.b.c" is looked up
// as "a.b.c", "b.c", "c"); exact and case-sensitive.
bool domain_set_contains(std::string_view name, const DomainSet& set);

}  // namespace quorvel::dns_filter
