// Latency probes of the relay servers: the time a TCP connection to the
// server's public address and WireGuard port takes to open (no data is
// sent), in whole milliseconds on the monotonic clock.
//
//   std::optional<backend::LatencyResult> r =
//       co_await backend::measure_latency(server.id, server.public_ip, server.wireguard_port);
//   std::vector<std::optional<LatencyResult>> all = co_await backend::measure_latencies(targets);
//
// A probe never fails: refused, unreachable, unresolvable, an address that
// does not parse (IPv6 literals included: "address:port" has no brackets), a
// port outside 0..65535 or no connection within the limit (3 s) give
// nothing. A host name is looked up on the blocking pool; a lookup that
// outlasts the limit is left to finish there and does not hold the probe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/records.h"
#include "util/uuid.h"

namespace quorvel::backend {

inline constexpr std::chrono::milliseconds kLatencyProbeLimit{3000};

boost::asio::awaitable<std::optional<LatencyResult>> measure_latency(
    Uuid server_id, std::string public_address, std::int32_t port,
    std::chrono::milliseconds limit = kLatencyProbeLimit);

struct LatencyTarget {
  Uuid server_id;
  std::string public_address;
  std::int32_t port = 0;
};

// Probes every target at the same time; the results come in target order.
boost::asio::awaitable<std::vector<std::optional<LatencyResult>>> measure_latencies(
    std::vector<LatencyTarget> targets, std::chrono::milliseconds limit = kLatencyProbeLimit);

}  // namespace quorvel::backend
