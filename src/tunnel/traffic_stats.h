// TrafficStats: how much a connection has carried. The packet loop adds the
// sizes of the inner IP packets it moves; the tunnel manager resets the record
// on connect and fills `duration_secs` in when it answers a status query.
//
//   auto stats = std::make_shared<SharedTrafficStats>();   // AsyncRwLock<TrafficStats>
//   (co_await stats->write())->bytes_tx += n;
//   std::string body = traffic_stats_to_json(copy);
//   // {"bytes_tx":1420,"bytes_rx":0,"duration_secs":0,"connected_since":"2026-12-15T05:26:28.005Z"}
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {
template <class T>
class AsyncRwLock;
}

namespace quorvel::tunnel {

struct TrafficStats {
  std::uint64_t bytes_tx = 0;       // inner IP bytes read from the adapter and sent
  std::uint64_t bytes_rx = 0;       // inner IP bytes decrypted and handed to the adapter
  std::uint64_t duration_secs = 0;  // stays 0 in the live record
  std::optional<std::chrono::system_clock::time_point> connected_since;

  friend bool operator==(const TrafficStats&, const TrafficStats&) = default;
};

// The live record, shared between the packet loop and the tunnel manager.
using SharedTrafficStats = AsyncRwLock<TrafficStats>;

// RFC 3339 in UTC with "Z"; a fraction only when it is not zero, with 3, 6
// or 9 digits, the fewest that show it exactly.
std::string format_utc_rfc3339(std::chrono::system_clock::time_point time);

// Keys in the order bytes_tx, bytes_rx, duration_secs, connected_since
// (null when absent).
void to_json(nlohmann::ordered_json& json, const TrafficStats& stats);
// The compact JSON text of the record.
std::string traffic_stats_to_json(const TrafficStats& stats);

}  // namespace quorvel::tunnel
